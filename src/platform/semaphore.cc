// Named semaphores as files under the semaphore directory: a mutex is a
// regular file locked with an exclusive OFD lock, an event semaphore is a FIFO
// that its owner reads and a post writes one byte to.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

using internal::FromErrno;

// Makes a directory (0700) unless it is there.
bool MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a directory and its missing parents (0700).
bool MakeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
  return MakeDirectory(path);
}

// A default directory is used only when it is this user's own and nobody else
// may write to it: another user could otherwise plant or hold the semaphores.
ErrorCode CheckTrustworthy(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kSemaphoreNotFound : FromErrno(errno);
  bool own = S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return own ? kNoError : kAccessDenied;
}

// The semaphore directory, made when missing if create.
ErrorCode SemaphoreDirectory(bool create, std::string* directory) {
  const char* chosen = getenv("POSTVANE_SEMDIR");
  if (chosen != nullptr && *chosen != '\0') {
    *directory = chosen;
    if (create && !MakeDirectories(*directory)) return FromErrno(errno);
    return kNoError;
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    *directory = std::string(runtime) + "/postvane";
  } else {
    *directory = "/tmp/postvane-" + std::to_string(geteuid());
  }
  if (create && mkdir(directory->c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  return CheckTrustworthy(*directory);
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace internal {

ErrorCode SemaphorePath(std::string_view name, bool create, std::string* path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && (name[i] == '\\' || name[i] == '/')) ++i;
    size_t start = i;
    while (i < name.size() && name[i] != '\\' && name[i] != '/') ++i;
    if (i == start) continue;
    std::string part(name.substr(start, i - start));
    for (char& c : part) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) return kInvalidParameter;
    parts.push_back(std::move(part));
  }
  if (parts.size() < 2 || parts[0] != "SEM32") return kInvalidParameter;

  std::string directory;
  ErrorCode e = SemaphoreDirectory(create, &directory);
  if (e != 0) return e;
  std::string out = directory;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[k];
    if (create && k + 1 < parts.size() && !MakeDirectory(out)) return FromErrno(errno);
  }
  *path = std::move(out);
  return kNoError;
}

}  // namespace internal

// ---------------------------------------------------------------- mutex

MutexSemaphore::~MutexSemaphore() {
  if (fd_ >= 0) Close();
}

ErrorCode MutexSemaphore::Open(std::string_view name) {
  if (fd_ >= 0) Close();
  std::string path;
  ErrorCode e = internal::SemaphorePath(name, false, &path);
  if (e != 0) return e;
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kSemaphoreNotFound : FromErrno(errno);
  fd_ = fd;
  return kNoError;
}

ErrorCode MutexSemaphore::Create(std::string_view name) {
  if (fd_ >= 0) Close();
  std::string path;
  ErrorCode e = internal::SemaphorePath(name, true, &path);
  if (e != 0) return e;
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? kDuplicateName : FromErrno(errno);
  fd_ = fd;
  return kNoError;
}

ErrorCode MutexSemaphore::Request(uint32_t timeout_ms) {
  if (fd_ < 0) return kInvalidHandle;
  uint32_t start = MillisecondCounter();
  for (;;) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd_, F_OFD_SETLK, &fl) == 0) return kNoError;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return FromErrno(errno);
    if (MillisecondCounter() - start >= timeout_ms) return kTimeout;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

ErrorCode MutexSemaphore::Release() {
  if (fd_ < 0) return kInvalidHandle;
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return FromErrno(errno);
  return kNoError;
}

ErrorCode MutexSemaphore::Close() {
  if (fd_ < 0) return kInvalidHandle;
  close(fd_);  // releases a lock still held
  fd_ = -1;
  return kNoError;
}

// ---------------------------------------------------------------- event

EventSemaphore::~EventSemaphore() {
  if (fd_ >= 0) Close();
}

ErrorCode EventSemaphore::Open(std::string_view name) {
  if (fd_ >= 0) Close();
  std::string path;
  ErrorCode e = internal::SemaphorePath(name, false, &path);
  if (e != 0) return e;
  // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of
  // waiting for one.
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) {
    int err = errno;
    return (err == ENOENT || err == ENXIO || err == ENOTDIR) ? kSemaphoreNotFound : FromErrno(err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return kSemaphoreNotFound;
  }
  fd_ = fd;
  return kNoError;
}

ErrorCode EventSemaphore::Post() {
  if (fd_ < 0) return kInvalidHandle;
  // A reader that went away makes the write raise SIGPIPE: keep it blocked
  // for the write and take back one that this write caused.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const char byte = 1;
  ssize_t n;
  do {
    n = write(fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  if (n == 1) return kNoError;
  if (n < 0 && err == EAGAIN) return kNoError;  // full: the owner has posts to read already
  return n < 0 ? FromErrno(err) : kInvalidHandle;
}

ErrorCode EventSemaphore::Close() {
  if (fd_ < 0) return kInvalidHandle;
  close(fd_);
  fd_ = -1;
  return kNoError;
}

}  // namespace pv::os
