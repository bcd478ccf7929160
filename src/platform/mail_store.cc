// The calls that Maildir delivery and mbox dotlocks need: a move that never
// replaces, the age of a file, the host's name, the clock in microseconds.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

ErrorCode MoveToNewName(std::string_view from, std::string_view to) {
  const std::string source = ResolvePath(from);
  const std::string target = ResolvePath(to);
  // The kernel tests for the target and renames in one step, so no other process can create the
  // name in between.
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // The file system or kernel lacks the flag. link also fails with EEXIST on a taken name, so
  // nothing is replaced; until the unlink the file has both names.
  if (err == EINVAL || err == ENOSYS) {
    if (link(source.c_str(), target.c_str()) == 0) {
      unlink(source.c_str());
      return 0;
    }
    // From here link's error counts, so EEXIST from either route becomes 110.
    err = errno;
  }
  if (err == EEXIST) return kOpenFailed;
  return internal::PathError(target, err, kFileNotFound);
}

ErrorCode SecondsSinceChange(std::string_view path, uint64_t* seconds) {
  *seconds = 0;
  const std::string native = ResolvePath(path);
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) return internal::PathError(native, errno, kFileNotFound);
  struct timeval now;
  gettimeofday(&now, nullptr);
  // A change at or after now keeps the 0 set at the start; 100 against a clock of 160 gives 60.
  if (now.tv_sec > st.st_mtime) *seconds = static_cast<uint64_t>(now.tv_sec - st.st_mtime);
  return 0;
}

std::string HostName() {
  // The zeroed buffer and the size less one keep the last byte NUL, even for a name cut at 255
  // bytes.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

void WallClock(uint64_t* seconds, uint32_t* microseconds) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  *seconds = static_cast<uint64_t>(now.tv_sec);
  *microseconds = static_cast<uint32_t>(now.tv_usec);
}

}  // namespace pv::os
