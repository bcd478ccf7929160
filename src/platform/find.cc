// Directory searches with OS/2 wildcards: regular files or directories,
// hidden names (leading ".") left out, in the order readdir gives.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

// Whether the path names a regular file or a directory, as kind asks (a link
// counts as what it points to).
bool IsKindOf(const std::string& path, FindKind kind) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return kind == FindKind::kDirectories;
  if (S_ISREG(st.st_mode)) return kind == FindKind::kFiles;
  return false;  // devices, FIFOs, sockets
}

bool IsKind(const std::string& directory, const struct dirent* entry, FindKind kind) {
  if (entry->d_type == DT_DIR) return kind == FindKind::kDirectories;
  if (entry->d_type == DT_REG) return kind == FindKind::kFiles;
  if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
    return IsKindOf(directory + "/" + entry->d_name, kind);
  }
  return false;  // devices, FIFOs, sockets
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

  // A plain name with few letters: its letter-case variants are looked up
  // one by one, in byte order, so the search costs the same in any directory.
  const bool wildcard = name_pattern.find_first_of("*?") != std::string_view::npos;
  std::vector<std::string> variants;
  if (!wildcard && !name_pattern.empty() && name_pattern[0] != '.') {
    variants = internal::CaseVariants(name_pattern);
  }
  if (!variants.empty()) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : internal::FromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) return kPathNotFound;
    std::sort(variants.begin(), variants.end());
    for (const std::string& variant : variants) {
      if (IsKindOf(directory + "/" + variant, kind)) names_.push_back(variant);
    }
    return names_.empty() ? kFileNotFound : kNoError;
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
