// Runs a piece of the program in a child process that dies by SIGKILL, as a
// run killed by a mail server's time limit or the out-of-memory killer does:
// no destructor, no handler, nothing flushed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pv::test {

// Forks; the child runs body, which kills itself with raise(SIGKILL) at the
// moment of the death it shows (while its objects live); a body that returns
// is killed after it. An exception out of body ends the child with exit code 99
// instead. Returns true when the child died by SIGKILL.
inline bool DiesKilled(const std::function<void()>& body) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    try {
      body();
    } catch (...) {
      _exit(99);
    }
    raise(SIGKILL);
    _exit(98);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace pv::test
