// Starting a program and waiting for it: posix_spawn with the standard handles
// and the environment inherited.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

extern char** environ;

namespace pv::os {

namespace {

// Start failures as OS/2 numbers: a name that leads nowhere is "no such
// file" whichever component is missing.
int32_t StartError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return static_cast<int32_t>(kFileNotFound);
    case EACCES:
    case EPERM:
    case EISDIR: return static_cast<int32_t>(kAccessDenied);
    case ENOEXEC: return static_cast<int32_t>(kBadExeFormat);
    default: return static_cast<int32_t>(internal::FromErrno(err));
  }
}

}  // namespace

int32_t RunProgram(std::string_view path, const std::vector<std::string>& argv) {
  std::string program = ResolvePath(path);
  // A bare name that is not in the current directory is looked for along
  // PATH.
  bool search = false;
  if (program.find('/') == std::string::npos) {
    struct stat st;
    search = stat(program.c_str(), &st) != 0;
  }

  std::vector<char*> args;
  if (argv.empty()) {
    args.push_back(program.data());
  } else {
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);

  // The child starts with no signal blocked (a SignalBlock of the caller does
  // not pass on) and with the default action for every signal this process
  // catches or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGCHLD,
                SIGXFSZ}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = search ? posix_spawnp(&pid, program.c_str(), nullptr, &attr, args.data(), environ)
                   : posix_spawn(&pid, program.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return StartError(err);

  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return -1;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? 0 : 65536 + code;
  }
  return -1;
}

int32_t RunShellCommand(std::string_view command) {
  return RunProgram("/bin/sh", {"sh", "-c", std::string(command)});
}

}  // namespace pv::os
