// errno values as OS/2 error numbers, and the texts of those numbers.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace internal {

namespace {

struct Mapping {
  int err;
  ErrorCode code;
};

// The first errno listed for a number is the one whose text SystemMessage
// gives for it.
constexpr Mapping kTable[] = {
    {ENOENT, kFileNotFound},
    {ENOTDIR, kPathNotFound},
    {EMFILE, kTooManyOpenFiles},
    {ENFILE, kTooManyOpenFiles},
    {EACCES, kAccessDenied},
    {EPERM, kAccessDenied},
    {EISDIR, kAccessDenied},
    {EROFS, kAccessDenied},
    {EBADF, kInvalidHandle},
    {ENOMEM, kNotEnoughMemory},
    {ENOSPC, kDiskFull},
    {EDQUOT, kDiskFull},
    {EFBIG, kDiskFull},
    {EINVAL, kInvalidParameter},
    {ENAMETOOLONG, kFilenameTooLong},
};

}  // namespace

int latest_errno = 0;

ErrorCode MappedCode(int err) {
  for (const Mapping& m : kTable) {
    if (m.err == err) return m.code;
  }
  return kAccessDenied;
}

ErrorCode FromErrno(int err) {
  latest_errno = err;
  return MappedCode(err);
}

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "a/b/" names "a/b": its parent is "a".
  if (slash + 1 == path.size() && slash > 0) return ParentDirectory(path.substr(0, slash));
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

ErrorCode MissingError(const std::string& path, ErrorCode not_found) {
  latest_errno = ENOENT;
  struct stat st;
  if (stat(ParentDirectory(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kPathNotFound;
  return not_found;
}

ErrorCode PathError(const std::string& path, int err, ErrorCode not_found) {
  if (err == ENOENT) return MissingError(path, not_found);
  return FromErrno(err);
}

}  // namespace internal

bool SystemMessage(ErrorCode code, std::string* text) {
  if (code == kSharingViolation) {
    *text = "Sharing violation\r\n";
    return true;
  }
  if (code == kOpenFailed) {
    *text = "Open failed\r\n";
    return true;
  }
  for (const internal::Mapping& m : internal::kTable) {
    if (m.code == code) {
      *text = std::string(strerror(m.err)) + "\r\n";
      return true;
    }
  }
  return false;
}

namespace {

// A full disk in the same words however it came about: a write past the
// file-size limit (EFBIG, with SIGXFSZ ignored) names the limit.
std::string DiskFullText(int err) {
  std::string text = strerror(ENOSPC);
  rlimit limit{};
  const bool limited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  if (limited && (err == EFBIG || (err != ENOSPC && err != EDQUOT))) {
    text += ": the file-size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) + " bytes";
  } else if (err == EDQUOT) {
    text = strerror(EDQUOT);
  }
  return text;
}

}  // namespace

std::string FailureText(ErrorCode code) {
  if (code == kSharingViolation) return "Sharing violation: another process holds the file";
  const int err = internal::latest_errno;
  if (code == kDiskFull) return DiskFullText(err);
  if (err != 0) {
    ErrorCode mapped = internal::MappedCode(err);
    // 110 is what an open that failed for any reason reports.
    if (mapped == code || code == kOpenFailed || (err == ENOENT && code == kPathNotFound)) return strerror(err);
  }
  std::string text;
  if (SystemMessage(code, &text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return "error " + std::to_string(code);
}

}  // namespace pv::os
