// The system's words for a failure: the errno behind an error number, not
// the number's own text, so that an I/O error does not read as "access
// denied" although both are number 5.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {
namespace {

TEST(FailureTextTest, NamesTheFailureBehindTheNumber) {
  struct Case {
    int err;          // the failure the platform turned into a number; 0 = none
    ErrorCode code;   // the number the text is asked for
    std::string text;
  };
  const std::vector<Case> cases = {
      {EIO, kAccessDenied, "Input/output error"},
      {EACCES, kAccessDenied, "Permission denied"},
      {ENOSPC, kDiskFull, "No space left on device"},
      {EDQUOT, kDiskFull, "Disk quota exceeded"},
      {ENOENT, kFileNotFound, "No such file or directory"},
      {ENOENT, kPathNotFound, "No such file or directory"},
      {ENOENT, kOpenFailed, "No such file or directory"},
      // A number the latest failure did not produce has its own text.
      {ENOSPC, kAccessDenied, "Permission denied"},
      {0, kDiskFull, "No space left on device"},
      {EIO, kSharingViolation, "Sharing violation: another process holds the file"},
      {0, 9999, "error 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " as " + std::to_string(c.code));
    internal::latest_errno = 0;
    if (c.err != 0) internal::FromErrno(c.err);
    EXPECT_EQ(FailureText(c.code), c.text);
  }
  internal::latest_errno = 0;
}

TEST(FailureTextTest, AFailedOpenIsNamedByItsErrno) {
  File file;
  ErrorCode code = file.Open("/proc/self/no-such-entry", kAccessReadOnly | kShareDenyNone, OpenAction::kOpenExisting);
  ASSERT_NE(code, kNoError);
  EXPECT_EQ(FailureText(code), "No such file or directory");
}

}  // namespace
}  // namespace pv::os
