// Listings for the sweep: every name of a directory, hidden ones included,
// and the size and age of a file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace internal {

// Appends to names without clearing it, and takes ownership of dir: the stream is closed here, so
// a caller must not use or close it afterwards.
void CollectNames(DIR* dir, FindKind kind, std::vector<std::string>* names) {
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Looks the name up relative to the open directory and examines a link itself, so a link to a
    // directory is no directory here. A name removed since readdir returned it is skipped.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, FIFOs and devices pass only the last case, kNotDirectories.
    const bool wanted = kind == FindKind::kDirectories ? S_ISDIR(st.st_mode)
                        : kind == FindKind::kFiles     ? S_ISREG(st.st_mode)
                                                       : !S_ISDIR(st.st_mode);
    if (wanted) names->push_back(name);
  }
  closedir(dir);
}

}  // namespace internal

ErrorCode ListNames(std::string_view directory, FindKind kind, std::vector<std::string>* names) {
  names->clear();
  const std::string native = ResolvePath(directory);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return err == ENOENT || err == ENOTDIR ? kPathNotFound : internal::FromErrno(err);
  }
  internal::CollectNames(dir, kind, names);
  return kNoError;
}

ErrorCode FileAge(std::string_view path, uint64_t* size, uint64_t* age_seconds) {
  const std::string native = ResolvePath(path);
  struct stat st;
  // lstat sees a link as a link, so the regular-file test below turns it away with 2.
  if (lstat(native.c_str(), &st) != 0) return internal::PathError(native, errno, kFileNotFound);
  if (!S_ISREG(st.st_mode)) return kFileNotFound;
  // The comparison comes before the unsigned cast: with now 90 and a change at 100 the age is 0,
  // not a huge wrapped number.
  const time_t now = time(nullptr);
  *size = static_cast<uint64_t>(st.st_size);
  *age_seconds = now > st.st_mtime ? static_cast<uint64_t>(now - st.st_mtime) : 0;
  return kNoError;
}

}  // namespace pv::os
