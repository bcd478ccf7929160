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
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ErrorCode e = child < 0 ? internal::FromErrno(errno) : EmptyDirectory(child);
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
  if (mkdtemp(name.data()) == nullptr) return internal::PathError(name, errno, kPathNotFound);
  *path = name + "/";
  return 0;
}

ErrorCode RemoveDirectoryTree(std::string_view path) {
  std::string native(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return internal::PathError(native, errno, kPathNotFound);
  ErrorCode first = EmptyDirectory(fd);
  if (rmdir(native.c_str()) != 0 && first == 0) first = internal::FromErrno(errno);
  return first;
}

}  // namespace pv::os
