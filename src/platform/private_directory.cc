/*
 * Makes directories for one user and removes directory trees. One path creates a new directory
 * under a random name; another opens or creates a fixed name under a given parent and accepts it
 * only after checking what is really there. Both clear the caller's path first, so it stays empty
 * on failure, and return it with a trailing "/", which the removal strips again. Removal works
 * through open descriptors and deletes links rather than following them.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {
namespace {

// Removes everything inside the open directory dir_fd, then closes it.
ErrorCode EmptyDirectory(int dir_fd) {
  // Takes over dir_fd on every path. A failure doesn't stop the loop: the remaining entries are
  // still removed, and the first error is the one returned.
  ErrorCode first = 0;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return internal::FromErrno(errno);
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that cannot be examined is skipped without an error; if it is still there, removing
    // the directory itself then fails and reports it.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ErrorCode e = child < 0 ? internal::FromErrno(errno) : EmptyDirectory(child);
      // Tried only once the child is empty, so that "not empty" doesn't replace the real cause.
      if (e == 0 && unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) e = internal::FromErrno(errno);
      if (first == 0) first = e;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && first == 0) {
      first = internal::FromErrno(errno);
    }
  }
  closedir(dir);
  return first;
}

}  // namespace

ErrorCode CreatePrivateDirectory(std::string_view prefix, std::string* path) {
  path->clear();
  std::string base = GetEnvironment("TMPDIR");
  if (base.empty()) base = "/tmp";
  if (base.back() != '/') base += '/';
  std::string name = base + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X's in place and makes the directory with mode 0700.
  if (mkdtemp(name.data()) == nullptr) return internal::PathError(name, errno, kPathNotFound);
  *path = name + "/";
  return 0;
}

ErrorCode OwnDirectory(std::string_view parent, std::string_view name, bool create, std::string* path,
                       std::string* why) {
  path->clear();
  why->clear();
  std::string dir = ResolvePath(parent);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int parent_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    const ErrorCode e = internal::PathError(dir, errno, kPathNotFound);
    *why = dir + ": " + FailureText(e);
    return e;
  }
  const std::string own(name);
  // An existing entry is no error here; the checks below decide whether it is acceptable.
  if (create && mkdirat(parent_fd, own.c_str(), 0700) != 0 && errno != EEXIST) {
    const ErrorCode e = internal::FromErrno(errno);
    *why = "cannot make " + dir + "/" + own + ": " + FailureText(e);
    close(parent_fd);
    return e;
  }
  const int fd = openat(parent_fd, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Saved before close, which may change errno.
  const int open_errno = errno;
  close(parent_fd);
  const std::string full = dir + "/" + own;
  if (fd < 0 && open_errno == ENOENT) {
    *why = full + " does not exist";
    return kFileNotFound;
  }
  if (fd < 0) {
    *why = full + (open_errno == ELOOP || open_errno == ENOTDIR ? " is not a directory of its own"
                                                               : ": " + FailureText(internal::FromErrno(open_errno)));
    return kAccessDenied;
  }
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  close(fd);
  if (!stated) {
    *why = full + ": " + FailureText(internal::FromErrno(errno));
    return kAccessDenied;
  }
  if (st.st_uid != geteuid()) {
    *why = full + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    return kAccessDenied;
  }
  // Group and other write bits: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is refused.
  if ((st.st_mode & 022) != 0) {
    *why = full + " may be written by other accounts";
    return kAccessDenied;
  }
  *path = full + "/";
  return kNoError;
}

ErrorCode RemoveDirectoryTree(std::string_view path) {
  // "/tmp/a/" becomes "/tmp/a": with the slash, a link at the end would be followed despite
  // O_NOFOLLOW.
  std::string native(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return internal::PathError(native, errno, kPathNotFound);
  ErrorCode first = EmptyDirectory(fd);
  // Tried even after an earlier error, which keeps precedence in the result.
  if (rmdir(native.c_str()) != 0 && first == 0) first = internal::FromErrno(errno);
  return first;
}

}  // namespace pv::os
