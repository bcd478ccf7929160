/*
 * Starts a program with a chosen environment, directory and limits, and collects what it writes.
 * RunProcess makes three pipes, hands the child's ends to SpawnProcess, then serves all three from
 * one poll loop until standard output ends. After that it reaps the child, takes what is left of
 * standard error and turns the wait status into an exit code or a signal.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv::test {

pid_t SpawnProcess(const ProcessSpec& spec, int input_fd, int output_fd, int error_fd) {
  std::string binary = spec.binary.empty() ? std::string(POSTVANE_BINARY) : spec.binary;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : spec.env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into env_text, so that vector must be complete before the first is taken
  // and must not change until execve.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{binary};
  arg_text.insert(arg_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The argument and environment arrays are ready before the fork, since a child of a process with
  // threads may make only async-signal-safe calls until execve.
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the new descriptor without close-on-exec, so the standard streams survive execve
    // while originals opened with O_CLOEXEC close.
    dup2(input_fd, 0);
    dup2(output_fd, 1);
    if (error_fd >= 0) dup2(error_fd, 2);
    // The directory changes before execve, so a relative binary path is resolved from cwd.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(127);
    for (const auto& [resource, value] : spec.limits) {
      const struct rlimit limit = {value, value};
      if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) _exit(126);
    }
    if (spec.before_exec != nullptr) spec.before_exec();
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

ProcessResult RunProcess(const ProcessSpec& spec) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  pid_t pid = SpawnProcess(spec, in_pipe[0], out_pipe[1], err_pipe[1]);
  // Unless the parent drops its copies of the child's ends, the output pipes never report their
  // end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  // Feed standard input and drain standard output together, so neither side
  // can block the other.
  size_t written = 0;
  int in_fd = in_pipe[1];
  // A write never blocks: a large input must not wait for a child that is
  // itself waiting for its output to be read.
  fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  // With nothing to feed, closing at once gives the child end of file.
  if (spec.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  char buffer[65536];
  int err_fd = err_pipe[0];
  for (;;) {
    struct pollfd fds[3];
    int n = 0;
    fds[n++] = {out_pipe[0], POLLIN, 0};
    fds[n++] = {err_fd, POLLIN, 0};  // -1 once drained: poll skips it
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = read(err_fd, buffer, sizeof buffer);
      if (r > 0) {
        result.err.append(buffer, static_cast<size_t>(r));
      } else {
        close(err_fd);
        err_fd = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, spec.input.data() + written, spec.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // EAGAIN or EINTR just waits for the next round; another error, such as EPIPE from a child
      // that stopped reading, gives up on the rest of the input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(out_pipe[0], buffer, sizeof buffer);
      if (r <= 0) break;
      result.out.append(buffer, static_cast<size_t>(r));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // What standard error still holds once the process has ended; a program
  // it started that outlives it and keeps the pipe open is not waited for.
  while (err_fd >= 0) {
    struct pollfd fd = {err_fd, POLLIN, 0};
    // The zero timeout makes an open but silent pipe count as ended: r becomes 0 and the loop
    // stops.
    ssize_t r = poll(&fd, 1, 0) > 0 ? read(err_fd, buffer, sizeof buffer) : 0;
    if (r > 0) {
      result.err.append(buffer, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    close(err_fd);
    err_fd = -1;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::map<std::string, std::string> TestEnvironment(const std::string& root) {
  return {
      {"POSTVANE_SEMDIR", root + "sem"},
      {"POSTVANE_DRIVE_C", root + "c"},
      {"ETC", root + "etc"},
      {"TZ", "UTC"},
      {"COMSPEC", ""},
      {"PATH", "/usr/bin:/bin"},
  };
}

}  // namespace pv::test
