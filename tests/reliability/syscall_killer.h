// A small ptrace driver: runs the built binary and kills it with SIGKILL at
// the entry of its N-th system call, before that call takes effect, the way
// a mail server's time limit or the kernel's out-of-memory killer would cut
// it off there. (strace's fault injection counts each system call number
// apart, so it cannot stop a process at its N-th call of any kind.)
//
// Each run is traced by the thread that starts it, so runs may go in
// parallel threads.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process_runner.h"

namespace pv::test {

struct KilledRun {
  long syscalls = 0;    // the system calls entered (counting the one it was killed at)
  bool killed = false;  // killed at the call asked for
  int exit_code = -1;   // when it ended by itself
  int signal = 0;
};

// One system call as the tracer saw it at its entry: its number and, for
// the calls that write or sync a file descriptor, the file it leads to.
struct SeenCall {
  long number = 0;
  std::string file;  // empty for the other calls
};

// Runs spec (standard input from input_file, standard output discarded) and
// kills it at the entry of its kill_at-th system call after the program
// started (1 = the first; 0 = never, to count them). With `seen`, every
// system call entered is added to it, in order (seen[n - 1] is the n-th).
inline void StopForTheTracer() {
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  raise(SIGSTOP);
}

// In the child: openat with O_TMPFILE fails with EOPNOTSUPP, as on a file
// system without files that have no name (async-signal-safe).
inline void RefuseUnnamedFiles() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      // The bit of O_TMPFILE that is not O_DIRECTORY.
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// The seccomp filter, then the stop for the tracer (a spec's before_exec).
inline void RefuseUnnamedFilesAndStop() {
  RefuseUnnamedFiles();
  StopForTheTracer();
}

inline KilledRun RunKilledAt(const ProcessSpec& spec, long kill_at, const std::string& input_file = "/dev/null",
                             std::vector<SeenCall>* seen = nullptr) {
  ProcessSpec traced = spec;
  // A spec with a step of its own before the program starts ends it with
  // StopForTheTracer itself.
  if (traced.before_exec == nullptr) traced.before_exec = &StopForTheTracer;
  const int in = open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  KilledRun result;
  const pid_t pid = SpawnProcess(traced, in, out);
  close(in);
  close(out);
  if (pid < 0) return result;

  int status = 0;
  waitpid(pid, &status, 0);  // the SIGSTOP before the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
  bool started = false;  // the program has replaced the child
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (waitpid(pid, &status, __WALL) != pid) break;
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
      break;
    }
    const int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      if (!started) continue;
      struct __ptrace_syscall_info info = {};
      ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
      ++result.syscalls;
      if (seen != nullptr) {
        SeenCall call;
        call.number = static_cast<long>(info.entry.nr);
        if (call.number == SYS_write || call.number == SYS_pwrite64 || call.number == SYS_fsync ||
            call.number == SYS_fdatasync || call.number == SYS_writev) {
          char link[4096];
          const std::string fd_path =
              "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<long>(info.entry.args[0]));
          const ssize_t n = readlink(fd_path.c_str(), link, sizeof link);
          if (n > 0) call.file.assign(link, static_cast<size_t>(n));
        }
        seen->push_back(call);
      }
      if (result.syscalls == kill_at) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, __WALL);
        while (!WIFSIGNALED(status) && !WIFEXITED(status)) {
          ptrace(PTRACE_CONT, pid, nullptr, nullptr);
          if (waitpid(pid, &status, __WALL) != pid) break;
        }
        result.killed = true;
        result.signal = SIGKILL;
        break;
      }
    } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
      started = true;
    } else {
      deliver = stop;  // a signal for the program: passed on
    }
  }
  return result;
}

}  // namespace pv::test
