/*
 * Checks how errno values become the platform's error numbers, which text each number has, and how
 * a parent directory is derived from a path string. The tests walk tables of cases and name the
 * failing case in the message.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {
namespace {

// Several errno values share one number, and one without an entry, such as EIO, comes out as 5.
TEST(FromErrnoTest, Table) {
  struct Case {
    int err;
    ErrorCode code;
  } cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3}, {EMFILE, 4},  {ENFILE, 4},        {EACCES, 5},
      {EPERM, 5},    {EISDIR, 5},  {EROFS, 5},   {EBADF, 6},         {ENOMEM, 8},
      {ENOSPC, 112}, {EDQUOT, 112}, {EINVAL, 87}, {ENAMETOOLONG, 206}, {EIO, 5},  // not in the table
      {EEXIST, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::FromErrno(c.err), c.code) << strerror(c.err);
}

// Texts end in CR LF. Numbers 32 and 110 have wording of their own; the others read like the C
// library's errno messages.
TEST(SystemMessageTest, TextsOfTheTableNumbers) {
  struct Case {
    ErrorCode code;
    const char* text;
  } cases[] = {
      {2, "No such file or directory\r\n"},
      {3, "Not a directory\r\n"},
      {4, "Too many open files\r\n"},
      {5, "Permission denied\r\n"},
      {6, "Bad file descriptor\r\n"},
      {8, "Cannot allocate memory\r\n"},
      {32, "Sharing violation\r\n"},
      {87, "Invalid argument\r\n"},
      {110, "Open failed\r\n"},
      {112, "No space left on device\r\n"},
      {206, "File name too long\r\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(SystemMessage(c.code, &text)) << c.code;
    EXPECT_EQ(text, c.text) << c.code;
  }
}

TEST(SystemMessageTest, OtherNumbersHaveNoText) {
  for (ErrorCode code : {0u, 1u, 18u, 193u, 640u, 9999u}) {
    std::string text = "unchanged";
    EXPECT_FALSE(SystemMessage(code, &text)) << code;
  }
}

// Trailing and doubled slashes are dropped before cutting, a bare name lies in ".", and "/" is its
// own parent.
TEST(ParentDirectoryTest, Cases) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a/b/c", "a/b"}, {"/x", "/"}, {"name", "."}, {"a//b", "a"}, {"a/b/", "a"}, {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ParentDirectory(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace pv::os
