// One client on the standard handles: the descriptors moved aside, reads
// with a time limit that a deferred SIGTERM cuts short, whole writes, and
// the stamp that tells whether a file changed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

int g_input = -1;
int g_output = -1;
volatile sig_atomic_t g_termination = 0;
bool g_deferred = false;

void NoteTermination(int) { g_termination = 1; }

int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A copy of fd at 3 or above, close-on-exec; -1 on failure.
int MoveAside(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

ErrorCode TakeOverClient() {
  if (g_input >= 0) return kInvalidParameter;
  const int input = MoveAside(0);
  const int output = MoveAside(1);
  if (input < 0 || output < 0) {
    const int err = errno;
    if (input >= 0) close(input);
    if (output >= 0) close(output);
    return internal::FromErrno(err);
  }
  // An inetd that hands the connection over on standard error too: console
  // text would enter the conversation there, so it goes nowhere.
  struct stat client = {};
  struct stat error = {};
  const bool error_is_client = fstat(input, &client) == 0 && fstat(2, &error) == 0 &&
                               client.st_dev == error.st_dev && client.st_ino == error.st_ino;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || (error_is_client && dup2(null, 2) < 0) || dup2(2, 1) < 0) {
    const int err = errno;
    if (null >= 0) close(null);
    close(input);
    close(output);
    return internal::FromErrno(err);
  }
  close(null);
  g_input = input;
  g_output = output;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  return 0;
}

ErrorCode ReadFromClient(void* buffer, size_t size, uint32_t timeout_ms, size_t* got) {
  *got = 0;
  const int fd = g_input >= 0 ? g_input : 0;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  // SIGTERM is let through only while waiting here, so it can cut the wait
  // short but never a step of the work.
  sigset_t during;
  sigprocmask(SIG_SETMASK, nullptr, &during);
  if (g_deferred) sigdelset(&during, SIGTERM);
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return kTimeout;
    struct timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = ppoll(&entry, 1, &wait, &during);
    if (ready < 0) {
      if (errno == EINTR) {
        if (g_termination) return kInterrupted;
        continue;
      }
      return internal::FromErrno(errno);
    }
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t n = read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return 0;
      return internal::FromErrno(errno);
    }
    *got = static_cast<size_t>(n);
    return 0;
  }
}

ErrorCode WriteToClient(std::string_view bytes) {
  const int fd = g_output >= 0 ? g_output : 1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return internal::FromErrno(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return 0;
}

void DeferTermination() {
  struct sigaction note = {};
  note.sa_handler = &NoteTermination;
  sigemptyset(&note.sa_mask);
  sigaction(SIGTERM, &note, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  g_deferred = true;
}

bool TerminationRequested() {
  if (!g_termination && g_deferred) {
    // A SIGTERM held while the program worked is taken now.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM)) g_termination = 1;
  }
  return g_termination != 0;
}

ErrorCode StampOfFile(std::string_view path, FileStamp* stamp) { return StampOfResolvedFile(ResolvePath(path), stamp); }

ErrorCode StampOfResolvedFile(const std::string& native, FileStamp* stamp) {
  *stamp = FileStamp();
  struct stat st = {};
  if (stat(native.c_str(), &st) != 0) return internal::PathError(native, errno, kFileNotFound);
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->changed_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

}  // namespace pv::os
