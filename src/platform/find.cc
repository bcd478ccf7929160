// Directory searches with OS/2 wildcards: regular files or directories,
// hidden names (leading ".") left out, in the order readdir gives.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

bool IsKind(const std::string& directory, const struct dirent* entry, FindKind kind) {
  bool is_directory;
  if (entry->d_type == DT_DIR) {
    is_directory = true;
  } else if (entry->d_type == DT_REG) {
    is_directory = false;
  } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
    // A link counts as what it points to.
    struct stat st;
    std::string full = directory + "/" + entry->d_name;
    if (stat(full.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      is_directory = true;
    } else if (S_ISREG(st.st_mode)) {
      is_directory = false;
    } else {
      return false;
    }
  } else {
    return false;  // devices, FIFOs, sockets
  }
  return is_directory == (kind == FindKind::kDirectories);
}

}  // namespace

ErrorCode DirectorySearch::First(std::string_view pattern, FindKind kind) {
  Close();
  std::string directory;
  std::string_view name_pattern;
  size_t slash = pattern.find_last_of('/');
  if (slash == std::string_view::npos) {
    directory = ".";
    name_pattern = pattern;
  } else {
    directory = slash == 0 ? std::string("/") : ResolvePath(pattern.substr(0, slash));
    name_pattern = pattern.substr(slash + 1);
  }

  internal::CountDirectoryRead();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return kPathNotFound;
    return internal::FromErrno(err);
  }
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (!WildcardMatch(name_pattern, entry->d_name)) continue;
    if (!IsKind(directory, entry, kind)) continue;
    names_.emplace_back(entry->d_name);
  }
  closedir(dir);
  if (!names_.empty()) return kNoError;
  // A plain name that is not there is a missing file; a pattern that
  // matches nothing has no more files.
  bool wildcard = name_pattern.find_first_of("*?") != std::string_view::npos;
  return wildcard ? kNoMoreFiles : kFileNotFound;
}

bool DirectorySearch::Next(std::string* name) {
  if (next_ >= names_.size()) return false;
  *name = names_[next_++];
  return true;
}

void DirectorySearch::Close() {
  names_.clear();
  next_ = 0;
}

DirectorySearch::~DirectorySearch() { Close(); }

}  // namespace pv::os
