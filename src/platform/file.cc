// Files with OS/2 open actions and sharing modes (whole-file OFD locks), and
// the other operations on names: delete, create a directory, sync a
// directory, test for an executable or a symbolic link.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

using internal::FromErrno;

enum class Lock { kNone, kShared, kExclusive };

// The lock that stands for an access and sharing mode.
Lock LockFor(bool write, uint32_t share) {
  if (share == kShareDenyNone) return write ? Lock::kShared : Lock::kNone;
  if (share == kShareDenyWrite) return write ? Lock::kExclusive : Lock::kShared;
  return Lock::kExclusive;  // deny-read-write, deny-read
}

bool Refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

int OpenRetrying(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0, 32 for a conflict, or -1 when the file system cannot lock (the open then
// goes on without the lock).
// The whole-file lock request for a lock.
struct flock LockRequest(Lock lock) {
  struct flock fl = {};
  fl.l_type = lock == Lock::kExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
  return fl;
}

int TakeLock(int fd, Lock lock) {
  if (lock == Lock::kNone) return 0;
  struct flock fl = LockRequest(lock);
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return static_cast<int>(kSharingViolation);
  return -1;
}

void WakeLockWait(int) {}

// Waits at most wait_ms for the lock in a blocking lock request. An
// interval timer interrupts the request every 10 ms, so the deadline is
// looked at even when a tick came before the request began to wait.
// Sets *waited when the lock was not free at once.
int TakeLockWaiting(int fd, Lock lock, uint32_t wait_ms, bool* waited) {
  int taken = TakeLock(fd, lock);
  *waited = false;
  if (taken != static_cast<int>(kSharingViolation) || wait_ms == 0) return taken;
  *waited = true;
  struct sigaction wake = {};
  wake.sa_handler = WakeLockWait;  // no SA_RESTART: the tick ends the request
  sigemptyset(&wake.sa_mask);
  struct sigaction previous;
  if (sigaction(SIGALRM, &wake, &previous) != 0) return taken;
  const struct itimerval tick = {{0, 10000}, {0, 10000}};
  const struct itimerval off = {};
  setitimer(ITIMER_REAL, &tick, nullptr);
  struct flock fl = LockRequest(lock);
  const uint32_t start = MillisecondCounter();
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
      taken = 0;
      break;
    }
    if (errno != EINTR) {
      taken = -1;
      break;
    }
    if (MillisecondCounter() - start >= wait_ms) break;
  }
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  return taken;
}

// Whether the name still leads to the opened file.
bool StillNamed(int fd, int dir_fd, const std::string& name) {
  struct stat opened;
  struct stat named;
  return fstat(fd, &opened) == 0 && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

namespace {

// The latest failure a File recorded; its path made at the first failure
// (no page of the process written for it before that).
std::string* g_failed_path = nullptr;
ErrorCode g_failed_code = 0;

}  // namespace

void File::NoteFileFailure(const std::string& path, ErrorCode e) {
  if (g_failed_path == nullptr) g_failed_path = new std::string;
  *g_failed_path = path;
  g_failed_code = e;
}

std::string FailedFilePath(ErrorCode code) {
  return code == g_failed_code && g_failed_path != nullptr ? *g_failed_path : std::string();
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), linked_(other.linked_), size_at_open_(other.size_at_open_),
      opened_(other.opened_), pending_(other.pending_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.owned_ = true;
  other.linked_ = false;
  other.pending_ = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    linked_ = other.linked_;
    size_at_open_ = other.size_at_open_;
    opened_ = other.opened_;
    pending_ = other.pending_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.owned_ = true;
    other.linked_ = false;
    other.pending_ = 0;
  }
  return *this;
}

ErrorCode File::Open(std::string_view path, uint32_t mode, OpenAction action, CreateMode create) {
  return OpenWaiting(path, mode, action, create, 0);
}

ErrorCode File::OpenWaiting(std::string_view path, uint32_t mode, OpenAction action,
                            CreateMode create, uint32_t lock_wait_ms) {
  const bool exact = (mode & kExactName) != 0;
  const ErrorCode before = pending_;
  std::string native;
  ErrorCode e = kOpenFailed;
  if (action == OpenAction::kOpenExisting) {
    // An existing file is opened by the name as given first: where that
    // name exists, it is what resolving would find (the exact match comes
    // first), and the lookups of resolving are spared.
    native = std::string(path);
    e = OpenNamed(AT_FDCWD, native, native, mode, action, create, lock_wait_ms, false);
    // Found as given: so is its directory, for the lookups that follow.
    if (e == kNoError) internal::RememberParentOfOpened(native);
    if (e != kOpenFailed && e != kPathNotFound) return e;
    std::string found = exact ? internal::ResolveExactLast(path) : ResolvePath(path);
    if (found == native && e != kPathNotFound) return e;  // missing as it was tried
    pending_ = before;
    native = std::move(found);
  } else {
    native = exact ? internal::ResolveExactLast(path) : ResolvePath(path);
  }
  e = OpenNamed(AT_FDCWD, native, native, mode, action, create, lock_wait_ms, false);
  if (e == kPathNotFound && internal::ForgetResolvedDirectory(internal::ParentDirectory(native))) {
    // A remembered directory has gone: resolve the path anew, once.
    pending_ = before;
    native = exact ? internal::ResolveExactLast(path) : ResolvePath(path);
    e = OpenNamed(AT_FDCWD, native, native, mode, action, create, lock_wait_ms, false);
  }
  return e;
}

ErrorCode File::OpenAt(const Directory& directory, std::string_view name, uint32_t mode,
                       OpenAction action, CreateMode create) {
  if (directory.fd_ < 0) return Record(kInvalidHandle);
  if (name.empty() || name.find('/') != std::string_view::npos) return Record(kInvalidParameter);
  const std::string own(name);
  return OpenNamed(directory.fd_, own, directory.path_ + own, mode, action, create, 0, true);
}

File::Opened File::OpenedFrom(const struct ::stat& st, bool known) {
  return {known,
          known && S_ISREG(st.st_mode),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint32_t>(st.st_uid),
          static_cast<uint64_t>(st.st_nlink),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtime)};
}

ErrorCode File::OpenNamed(int dir_fd, const std::string& name, const std::string& full, uint32_t mode,
                          OpenAction action, CreateMode create, uint32_t lock_wait_ms,
                          bool never_follow) {
  if (fd_ >= 0) {
    ErrorCode keep = pending_;
    Close();
    pending_ = keep;
  }
  linked_ = false;
  path_ = full;

  uint32_t access = mode & kAccessMask;
  uint32_t share = mode & kShareMask;
  if (share == 0) share = kShareDenyNone;
  if (access > kAccessReadWrite) return Record(kInvalidParameter);
  bool write = access != kAccessReadOnly;
  Lock lock = (mode & kRangeLocksOnly) != 0 ? Lock::kNone : LockFor(write, share);

  // A temporary file is listed in the run's lock before it exists, so that a
  // run killed at any moment leaves none that a sweep cannot find; a name
  // that could not be created is taken off the list again.
  const bool temporary = action == OpenAction::kCreateNew && create == CreateMode::kPrivate;
  if (temporary) internal::RecordTemporaryFile(full);
  // Without O_NONBLOCK an open of a FIFO waits until its other end is
  // opened, which may be never: a FIFO planted where a mailbox should be
  // must be refused, not hang the run.
  int flags = O_CLOEXEC | O_NONBLOCK | ((mode & kAppendOnly) != 0 ? O_APPEND : 0);
  switch (action) {
    case OpenAction::kOpenExisting: break;
    case OpenAction::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case OpenAction::kOpenOrCreate: flags |= O_CREAT; break;
    case OpenAction::kReplaceOrCreate: flags |= O_CREAT; break;  // truncated once locked
  }
  const mode_t permissions = static_cast<mode_t>(create.permissions());

  // A shared lock needs a readable descriptor and an exclusive one a writable
  // descriptor: ask for read-write where the access alone would not do, and
  // fall back to what was asked for (with the weaker lock that it allows)
  // when that is refused.
  int wanted = access == kAccessReadOnly ? O_RDONLY : access == kAccessWriteOnly ? O_WRONLY : O_RDWR;
  int first = wanted;
  if ((wanted == O_WRONLY && lock == Lock::kShared) || (wanted == O_RDONLY && lock == Lock::kExclusive)) {
    first = O_RDWR;
  }
  auto attempt = [&](int link_flags) {
    int fd = OpenRetrying(dir_fd, name.c_str(), flags | link_flags | first, permissions);
    if (fd < 0 && first != wanted && Refused(errno)) {
      fd = OpenRetrying(dir_fd, name.c_str(), flags | link_flags | wanted, permissions);
      if (fd >= 0) lock = wanted == O_WRONLY ? Lock::kNone : Lock::kShared;
    }
    return fd;
  };
  // Never write through a symbolic link; a reader finds out whether it came
  // through one by trying without following first.
  int fd = attempt(O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP && !write && !never_follow) {
    fd = attempt(0);
    if (fd >= 0) linked_ = true;
  }
  if (fd < 0) {
    int err = errno;
    if (temporary) internal::RecordForeignFile(full);
    if (err == EEXIST && action == OpenAction::kCreateNew) return Record(kOpenFailed);
    if (err == ENOENT) {
      ErrorCode missing = action == OpenAction::kOpenExisting ? kOpenFailed : kFileNotFound;
      if (dir_fd != AT_FDCWD) return Record(missing);  // the directory is open: the name is missing
      return Record(internal::MissingError(full, missing));
    }
    if (err == ELOOP) return Record(kAccessDenied);
    return Record(FromErrno(err));
  }

  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if ((known && S_ISDIR(st.st_mode)) || ((mode & kRegularOnly) != 0 && !(known && S_ISREG(st.st_mode)))) {
    close(fd);
    return Record(kAccessDenied);
  }
  // Reads and writes of a regular file never see O_NONBLOCK; anything else
  // gets blocking I/O back.
  int status = known && S_ISREG(st.st_mode) ? 0 : fcntl(fd, F_GETFL);
  if (status < 0 || ((status & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
    int err = errno;
    close(fd);
    return Record(FromErrno(err));
  }
  const uint32_t start = lock_wait_ms != 0 ? MillisecondCounter() : 0;
  bool waited = false;
  int locked = TakeLockWaiting(fd, lock, lock_wait_ms, &waited);
  if (locked > 0) {
    close(fd);
    return Record(static_cast<ErrorCode>(locked));
  }
  if (waited && !linked_ && !StillNamed(fd, dir_fd, name)) {
    // Replaced or removed while this opening waited: what the name leads to
    // now is opened instead.
    close(fd);
    const uint32_t spent = MillisecondCounter() - start;
    if (spent >= lock_wait_ms) return Record(kSharingViolation);
    return OpenNamed(dir_fd, name, full, mode, action, create, lock_wait_ms - spent, never_follow);
  }
  // The umask may have taken bits that an exact mode asks for; the file is
  // new and empty, and only ever narrower than asked until then.
  if (create.exact() && action == OpenAction::kCreateNew && fchmod(fd, permissions) != 0) {
    int err = errno;
    close(fd);
    unlinkat(dir_fd, name.c_str(), 0);
    return Record(FromErrno(err));
  }
  if (action == OpenAction::kReplaceOrCreate && ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    return Record(FromErrno(err));
  }
  fd_ = fd;
  owned_ = true;
  size_at_open_ = known && S_ISREG(st.st_mode) && action != OpenAction::kReplaceOrCreate
                      ? static_cast<uint64_t>(st.st_size)
                      : UINT64_MAX;
  opened_ = OpenedFrom(st, known);
  return 0;
}

ErrorCode File::ReopenStandardInput() { return ReopenOf(-1); }

ErrorCode File::ReopenOf(const File& other) {
  if (other.fd_ < 0) return Record(kInvalidHandle);
  return ReopenOf(other.fd_);
}

ErrorCode File::ReopenOf(int source) {
  if (fd_ >= 0) Close();
  linked_ = false;
  char path[32];
  internal::DescriptorPath(source < 0 ? 0 : source, path);
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Record(kAccessDenied);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Record(kAccessDenied);
  }
  fd_ = fd;
  owned_ = true;
  size_at_open_ = static_cast<uint64_t>(st.st_size);
  opened_ = OpenedFrom(st, true);
  return 0;
}

ErrorCode File::OpenUnnamed(const Directory& directory, std::string_view fallback, CreateMode create,
                            bool* unnamed) {
  *unnamed = false;
  if (directory.fd_ < 0) return Record(kInvalidHandle);
  if (fd_ >= 0) Close();
  linked_ = false;
  path_ = directory.path_ + "(unnamed)";
  const mode_t permissions = static_cast<mode_t>(create.permissions());
  int fd;
  do {
    fd = openat(directory.fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return Record(FromErrno(err));
    // No files without a name here: a hidden one of this run's.
    return OpenAt(directory, fallback, kAccessReadWrite | kShareDenyReadWrite, OpenAction::kCreateNew, create);
  }
  if (create.exact() && fchmod(fd, permissions) != 0) {
    const int err = errno;
    close(fd);
    return Record(FromErrno(err));
  }
  fd_ = fd;
  owned_ = true;
  size_at_open_ = 0;
  *unnamed = true;
  return 0;
}

ErrorCode File::NameIn(const Directory& directory, std::string_view name, bool listed) {
  if (fd_ < 0 || directory.fd_ < 0) return Record(kInvalidHandle);
  if (name.empty() || name.find('/') != std::string_view::npos) return Record(kInvalidParameter);
  char source[32];
  internal::DescriptorPath(fd_, source);
  const std::string own(name);
  const std::string full = directory.path_ + own;
  // Listed in the run's lock before it has the name, as a temporary file
  // made under a name is: a run killed at any moment leaves no name that a
  // sweep cannot find.
  if (listed) internal::RecordTemporaryFile(full);
  if (linkat(AT_FDCWD, source, directory.fd_, own.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    path_ = full;
    return 0;
  }
  const int err = errno;
  if (listed) internal::RecordForeignFile(full);
  if (err == EEXIST) return Record(kOpenFailed);
  return Record(FromErrno(err));
}

namespace {

// Set once an fstat of descriptor 0 succeeded: the program never closes it,
// so it need not be asked again whether it is open.
bool g_standard_input_open = false;

}  // namespace

bool StandardInputIsWholeFile(uint64_t* size) {
  struct stat st;
  if (fstat(0, &st) != 0) return false;
  g_standard_input_open = true;
  if (!S_ISREG(st.st_mode) || lseek(0, 0, SEEK_CUR) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

ErrorCode File::OpenStandardInput() {
  if (fd_ >= 0) Close();
  linked_ = false;
  path_ = "standard input";
  opened_ = {};
  if (!g_standard_input_open && fcntl(0, F_GETFD) < 0) return Record(kInvalidHandle);
  fd_ = 0;
  owned_ = false;
  return 0;
}

ErrorCode File::Read(void* buffer, size_t size, size_t* read_count) {
  *read_count = 0;
  if (fd_ < 0) return Record(kInvalidHandle);
  ssize_t n;
  do {
    n = read(fd_, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Record(FromErrno(errno));
  *read_count = static_cast<size_t>(n);
  return 0;
}

ErrorCode File::Write(const void* buffer, size_t size) {
  if (fd_ < 0) return Record(kInvalidHandle);
  const char* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A write that stored part of the bytes is a full disk whatever the
      // reason; one that stored nothing reports why.
      return Record(done > 0 ? kDiskFull : FromErrno(errno));
    }
    if (n == 0) return Record(kDiskFull);
    done += static_cast<size_t>(n);
  }
  return 0;
}

ErrorCode File::WriteAt(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return Record(kInvalidHandle);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Record(done > 0 ? kDiskFull : FromErrno(errno));
    if (n == 0) return Record(kDiskFull);
    done += static_cast<size_t>(n);
  }
  return 0;
}

ErrorCode File::CopyTo(File& to, size_t size, size_t* copied) {
  *copied = 0;
  if (fd_ < 0) return Record(kInvalidHandle);
  if (to.fd_ < 0) return to.Record(kInvalidHandle);
  for (;;) {
    ssize_t n = copy_file_range(fd_, nullptr, to.fd_, nullptr, size, 0);
    if (n >= 0) {
      *copied = static_cast<size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;  // no in-kernel copy between these two: copy through a buffer
    }
    // Tell a read failure from a write failure by the file each one is on.
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return to.Record(kDiskFull);
    return Record(FromErrno(errno));
  }
  // Taken at its first need: as thread-local storage it would sit between
  // the start of every process's thread block and the rest of it.
  constexpr size_t kCopyBuffer = 65536;
  static thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kCopyBuffer]);
  size_t chunk = size < kCopyBuffer ? size : kCopyBuffer;
  ErrorCode e = Read(buffer.get(), chunk, copied);
  if (e != 0 || *copied == 0) return e;
  return to.Write(buffer.get(), *copied);
}

ErrorCode File::Seek(uint64_t offset) {
  if (fd_ < 0) return Record(kInvalidHandle);
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Record(FromErrno(errno));
  return 0;
}

ErrorCode File::SeekToEnd(uint64_t* offset) {
  if (fd_ < 0) return Record(kInvalidHandle);
  off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) return Record(FromErrno(errno));
  if (offset != nullptr) *offset = static_cast<uint64_t>(end);
  return 0;
}

ErrorCode File::Size(uint64_t* size) {
  if (fd_ < 0) return Record(kInvalidHandle);
  struct stat st;
  if (fstat(fd_, &st) != 0) return Record(FromErrno(errno));
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

ErrorCode File::Truncate(uint64_t size) {
  if (fd_ < 0) return Record(kInvalidHandle);
  int r;
  do {
    r = ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Record(FromErrno(errno));
  return 0;
}

ErrorCode File::Sync() {
  if (fd_ < 0) return Record(kInvalidHandle);
  if (fsync(fd_) != 0) return Record(FromErrno(errno));
  return 0;
}

namespace {

struct flock RangeRequest(short type, uint64_t offset, uint64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return fl;
}

}  // namespace

ErrorCode File::LetGo() {
  if (fd_ < 0) return Record(kInvalidHandle);
  struct flock fl = RangeRequest(F_UNLCK, 0, 0);
  if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return Record(FromErrno(errno));
  return 0;
}

ErrorCode File::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* read_count) {
  *read_count = 0;
  if (fd_ < 0) return Record(kInvalidHandle);
  ssize_t n;
  do {
    n = pread(fd_, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Record(FromErrno(errno));
  *read_count = static_cast<size_t>(n);
  return 0;
}

ErrorCode File::LockRange(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Record(kInvalidHandle);
  struct flock fl = RangeRequest(F_WRLCK, offset, length);
  if (fcntl(fd_, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return kSharingViolation;  // no failure of the file
  return Record(FromErrno(errno));
}

ErrorCode File::UnlockRange(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Record(kInvalidHandle);
  struct flock fl = RangeRequest(F_UNLCK, offset, length);
  if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return Record(FromErrno(errno));
  return 0;
}

bool File::RangeHeldElsewhere(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return false;
  struct flock fl = RangeRequest(F_WRLCK, offset, length);
  if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

ErrorCode File::Close() {
  if (fd_ < 0) return Record(kInvalidHandle);
  int fd = fd_;
  bool owned = owned_;
  fd_ = -1;
  owned_ = true;
  linked_ = false;
  opened_ = {};
  // The lock goes with the descriptor. An EINTR from close has closed it
  // already on Linux: never retry.
  if (owned && close(fd) != 0 && errno != EINTR) return Record(FromErrno(errno));
  return 0;
}

ErrorCode File::Identity(uint64_t* device, uint64_t* inode) {
  if (fd_ < 0) return Record(kInvalidHandle);
  if (opened_.known) {
    *device = opened_.device;
    *inode = opened_.inode;
    return 0;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return Record(FromErrno(errno));
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

bool File::IsRegular() const {
  if (fd_ < 0 || linked_) return false;
  if (opened_.known) return opened_.regular;
  struct stat st;
  return fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

ErrorCode DeleteFile(std::string_view path) {
  std::string native = ResolvePath(path);
  // Forgotten first: a signal between the two steps must not find the name
  // after another process may have taken it.
  internal::ForgetTemporaryFile(native);
  if (unlink(native.c_str()) != 0) return internal::PathError(native, errno, kFileNotFound);
  return 0;
}

ErrorCode LinkFile(std::string_view existing, std::string_view name) {
  const std::string from = internal::ResolveExactLast(existing);
  for (int pass = 0;; ++pass) {
    // A name that exists in another letter case is taken as well.
    const std::string to = ResolvePath(name);
    const size_t slash = to.find_last_of('/');
    const std::string_view given_last = name.substr(name.find_last_of('/') + 1);
    if (std::string_view(to).substr(slash + 1) != given_last) return kOpenFailed;
    int r = link(from.c_str(), to.c_str());
    int err = r == 0 ? 0 : errno;
    if (r != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
      // No hard links here: a rename that refuses to replace is as atomic.
      r = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      err = r == 0 ? 0 : errno;
    }
    if (r == 0) return 0;
    if (err == EEXIST) return kOpenFailed;
    ErrorCode e = internal::PathError(to, err, kFileNotFound);
    if (e == kPathNotFound && pass == 0 &&
        internal::ForgetResolvedDirectory(internal::ParentDirectory(to))) {
      continue;  // a remembered directory has gone: resolve anew, once
    }
    return e;
  }
}

ErrorCode CreateDirectory(std::string_view path, CreateMode mode) {
  std::string native = ResolvePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  mode_t permissions = static_cast<mode_t>(mode.permissions());
  // A directory is entered where it is read: x goes with r.
  permissions |= (permissions & 0444) >> 2;
  if (mkdir(native.c_str(), permissions) != 0) return internal::PathError(native, errno, kPathNotFound);
  // Until then narrower than asked (the umask only takes bits away).
  if (mode.exact() && chmod(native.c_str(), permissions) != 0) {
    int err = errno;
    rmdir(native.c_str());
    return internal::PathError(native, err, kPathNotFound);
  }
  return 0;
}

ErrorCode SyncDirectory(std::string_view path) {
  std::string native = ResolvePath(path);
  int fd = OpenRetrying(AT_FDCWD, native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return internal::PathError(native, errno, kPathNotFound);
  // Some file systems cannot sync a directory; their entries are as safe as
  // they get.
  int r = fsync(fd);
  int err = errno;
  close(fd);
  if (r != 0 && err != EINVAL && err != EROFS) return FromErrno(err);
  return 0;
}

bool IsExecutableFile(std::string_view path) {
  std::string native = ResolvePath(path);
  struct stat st;
  return stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(native.c_str(), X_OK) == 0;
}

bool IsDirectory(std::string_view path) {
  std::string native = ResolvePath(path);
  // A directory is looked at once per process (SPOOLDIR is asked about by
  // every step that may put a file there).
  if (internal::SeenAsDirectory(native)) return true;
  struct stat st;
  const bool directory = stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (directory) internal::NoteSeenDirectory(native);
  return directory;
}

bool IsSymbolicLink(std::string_view path) {
  std::string native = ResolvePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st;
  return lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace pv::os
