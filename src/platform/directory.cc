// Open directories and the calls made relative to them: what a name is,
// removing and moving names, syncing, listing; the facts of an open file and
// the test whether a file found in a shared directory may be believed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

ObjectFacts FactsFrom(const struct stat& st) {
  ObjectFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? ObjectKind::kRegular
               : S_ISDIR(st.st_mode) ? ObjectKind::kDirectory
               : S_ISLNK(st.st_mode) ? ObjectKind::kLink
                                     : ObjectKind::kOther;
  facts.owner = static_cast<uint32_t>(st.st_uid);
  facts.links = static_cast<uint64_t>(st.st_nlink);
  facts.device = static_cast<uint64_t>(st.st_dev);
  facts.inode = static_cast<uint64_t>(st.st_ino);
  facts.size = static_cast<uint64_t>(st.st_size);
  const time_t now = time(nullptr);
  facts.age_seconds = now > st.st_mtime ? static_cast<uint64_t>(now - st.st_mtime) : 0;
  return facts;
}

// One component, as the calls relative to a directory take it.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens a directory without following a link in the last component.
int OpenDirectoryAt(int dir_fd, const std::string& name, ErrorCode* error, bool follow = false) {
  int fd;
  do {
    fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    *error = kNoError;
    return fd;
  }
  const int err = errno;
  if (err == ENOENT) {
    *error = dir_fd == AT_FDCWD ? internal::MissingError(name, kPathNotFound) : kPathNotFound;
    if (*error == kFileNotFound) *error = kPathNotFound;
  } else if (err == ELOOP || err == ENOTDIR) {
    *error = internal::FromErrno(EACCES);
  } else {
    *error = internal::FromErrno(err);
  }
  return -1;
}

std::string WithSeparator(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  std::string out;
  out.reserve(path.size() + 1);
  out.append(path).append("/");
  return out;
}

}  // namespace

uint32_t EffectiveUser() { return static_cast<uint32_t>(geteuid()); }

bool IsTrustedFile(const ObjectFacts& facts, uint32_t other_owner, std::string* why) {
  if (facts.kind != ObjectKind::kRegular) {
    *why = facts.kind == ObjectKind::kLink        ? "a symbolic link"
           : facts.kind == ObjectKind::kDirectory ? "a directory"
                                                  : "not a regular file";
    return false;
  }
  if (facts.links != 1) {
    *why = std::to_string(facts.links) + " links";
    return false;
  }
  // Root may do anything anyway: its files are believed as well.
  // (The account this process acts as is asked last: most files are root's
  // or the mailbox owner's.)
  if (facts.owner != 0 && facts.owner != other_owner && facts.owner != EffectiveUser()) {
    *why = "owned by user " + std::to_string(facts.owner);
    return false;
  }
  why->clear();
  return true;
}

Directory::~Directory() { Close(); }

Directory::Directory(Directory&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void Directory::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ErrorCode Directory::Open(std::string_view path, bool follow_link) {
  Close();
  std::string native = internal::ResolveExactLast(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) native.assign(1, '.');
  ErrorCode e = kNoError;
  fd_ = OpenDirectoryAt(AT_FDCWD, native, &e, follow_link);
  if (fd_ >= 0) path_ = WithSeparator(native);
  return e;
}

ErrorCode Directory::OpenChild(const Directory& parent, std::string_view name) {
  if (parent.fd_ < 0) return kInvalidHandle;
  if (!PlainName(name)) return kInvalidParameter;
  const std::string own(name);
  Directory opened;
  ErrorCode e = kNoError;
  opened.fd_ = OpenDirectoryAt(parent.fd_, own, &e);
  if (opened.fd_ < 0) return e;
  opened.path_ = parent.path_ + own + "/";
  *this = std::move(opened);
  return kNoError;
}

ErrorCode Directory::MakeChild(std::string_view name, CreateMode mode) const {
  if (fd_ < 0) return kInvalidHandle;
  if (!PlainName(name)) return kInvalidParameter;
  const std::string own(name);
  mode_t permissions = static_cast<mode_t>(mode.permissions());
  permissions |= (permissions & 0444) >> 2;  // a directory is entered where it is read
  if (mkdirat(fd_, own.c_str(), permissions) != 0) {
    return errno == EEXIST ? kOpenFailed : internal::FromErrno(errno);
  }
  if (mode.exact()) {
    // Until then narrower than asked (the umask only takes bits away); the
    // directory just made is changed, never what a link in its place leads to.
    int fd = openat(fd_, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, permissions) != 0) {
      const int err = errno;
      if (fd >= 0) close(fd);
      unlinkat(fd_, own.c_str(), AT_REMOVEDIR);
      return internal::FromErrno(err);
    }
    close(fd);
  }
  return kNoError;
}

ErrorCode Directory::Facts(ObjectFacts* facts) const {
  if (fd_ < 0) return kInvalidHandle;
  struct stat st;
  if (fstat(fd_, &st) != 0) return internal::FromErrno(errno);
  *facts = FactsFrom(st);
  return kNoError;
}

ErrorCode Directory::FactsOf(std::string_view name, ObjectFacts* facts) const {
  if (fd_ < 0) return kInvalidHandle;
  if (!PlainName(name)) return kInvalidParameter;
  const std::string own(name);
  struct stat st;
  if (fstatat(fd_, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kFileNotFound : internal::FromErrno(errno);
  }
  *facts = FactsFrom(st);
  return kNoError;
}

ErrorCode Directory::Remove(std::string_view name) const {
  if (fd_ < 0) return kInvalidHandle;
  if (!PlainName(name)) return kInvalidParameter;
  const std::string own(name);
  // Forgotten first: a signal between the two steps must not find the name
  // after another process may have taken it.
  internal::ForgetTemporaryFile(path_ + own);
  if (unlinkat(fd_, own.c_str(), 0) != 0) {
    return errno == ENOENT ? kFileNotFound : internal::FromErrno(errno);
  }
  return kNoError;
}

ErrorCode Directory::MoveToNewName(std::string_view from, const Directory& target,
                                   std::string_view to) const {
  if (fd_ < 0 || target.fd_ < 0) return kInvalidHandle;
  if (!PlainName(from) || !PlainName(to)) return kInvalidParameter;
  const std::string source(from);
  const std::string name(to);
  if (renameat2(fd_, source.c_str(), target.fd_, name.c_str(), RENAME_NOREPLACE) == 0) return kNoError;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    if (linkat(fd_, source.c_str(), target.fd_, name.c_str(), 0) == 0) {
      unlinkat(fd_, source.c_str(), 0);
      return kNoError;
    }
    err = errno;
  }
  if (err == EEXIST) return kOpenFailed;
  return err == ENOENT ? kFileNotFound : internal::FromErrno(err);
}

ErrorCode Directory::LinkToNewName(std::string_view from, std::string_view to) const {
  if (fd_ < 0) return kInvalidHandle;
  if (!PlainName(from) || !PlainName(to)) return kInvalidParameter;
  const std::string source(from);
  const std::string name(to);
  // A name that exists in another letter case is taken as well.
  std::vector<std::string> variants = internal::CaseVariants(name);
  if (variants.empty()) {
    std::vector<std::string> names;
    if (List(FindKind::kNotDirectories, &names) == kNoError) {
      for (const std::string& other : names) {
        if (internal::EqualsIgnoringCase(other, name)) return kOpenFailed;
      }
    }
  }
  for (const std::string& variant : variants) {
    struct stat st;
    if (variant != name && fstatat(fd_, variant.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kOpenFailed;
  }
  int r = linkat(fd_, source.c_str(), fd_, name.c_str(), 0);
  int err = r == 0 ? 0 : errno;
  if (r != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
    // No hard links here: a rename that refuses to replace is as atomic.
    r = renameat2(fd_, source.c_str(), fd_, name.c_str(), RENAME_NOREPLACE);
    err = r == 0 ? 0 : errno;
  }
  if (r == 0) return kNoError;
  if (err == EEXIST) return kOpenFailed;
  return err == ENOENT ? kFileNotFound : internal::FromErrno(err);
}

ErrorCode Directory::Sync() const {
  if (fd_ < 0) return kInvalidHandle;
  // Some file systems cannot sync a directory; their entries are as safe as
  // they get.
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return internal::FromErrno(errno);
  return kNoError;
}

ErrorCode Directory::List(FindKind kind, std::vector<std::string>* names) const {
  names->clear();
  if (fd_ < 0) return kInvalidHandle;
  // A descriptor of its own: reading the listing moves its position.
  const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return internal::FromErrno(errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return internal::FromErrno(err);
  }
  internal::CountDirectoryRead();
  internal::CollectNames(dir, kind, names);
  return kNoError;
}

ErrorCode File::Facts(ObjectFacts* facts) {
  if (fd_ < 0) return Record(kInvalidHandle);
  struct stat st;
  if (fstat(fd_, &st) != 0) return Record(internal::FromErrno(errno));
  *facts = FactsFrom(st);
  if (linked_) facts->kind = ObjectKind::kLink;  // reached through a link
  return kNoError;
}

ErrorCode File::FactsAtOpen(ObjectFacts* facts) {
  if (fd_ < 0) return Record(kInvalidHandle);
  // Only a regular file's opening keeps all of it.
  if (!opened_.known || !opened_.regular) return Facts(facts);
  *facts = ObjectFacts{};
  facts->kind = linked_ ? ObjectKind::kLink : ObjectKind::kRegular;
  facts->owner = opened_.owner;
  facts->links = opened_.links;
  facts->device = opened_.device;
  facts->inode = opened_.inode;
  facts->size = opened_.size;
  const time_t now = time(nullptr);
  facts->age_seconds = now > opened_.changed ? static_cast<uint64_t>(now - opened_.changed) : 0;
  return kNoError;
}

bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > 0x3fffffff) return false;
  // EPERM: it runs, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace pv::os
