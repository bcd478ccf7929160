/*
 * Checks that WriteBodyOnlyCopy writes everything after a message's first empty line into a new
 * file in the spool directory and returns its path. The fixture supplies a temporary spool
 * directory through the run's settings. BodyOf stores a message, makes the copy, checks its place
 * and permissions, and returns its bytes for comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frame/fatal.h"
#include "generation/working_copy.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::ReadFile;
using test::TempDir;

class BodyOnlyCopyTest : public ::testing::Test {
 protected:
  BodyOnlyCopyTest() {
    dir_.MakeDirectory("spool");
    // The closing slash is needed: DirectoryPart keeps it, and BodyOf compares the two as strings.
    run_.settings.spooldir = dir_.At("spool/");
  }

  std::string BodyOf(std::string_view workingCopy) {
    dir_.Write("copy", workingCopy);
    std::string path = WriteBodyOnlyCopy(run_, dir_.At("copy"));
    EXPECT_EQ(std::string(DirectoryPart(path)), run_.settings.spooldir);
    // Only the owner may read or write the copy, since it holds the text of a mail.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return ReadFile(path);
  }

  TempDir dir_;
  pv::Run run_;
};

TEST_F(BodyOnlyCopyTest, HoldsExactlyTheBytesAfterTheFirstEmptyLine) {
  std::string big;
  // The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that was lost
  // or written twice would shift the bytes and show up.
  for (int i = 0; i < 140000; ++i) big += static_cast<char>(i % 251);
  const std::string longLine = "X-Long: " + std::string(70000, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string copy;
    std::string body;
  } cases[] = {
      {"header and body", "From: a@b\r\nTo: c@d\r\n\r\nbody\r\n\r\nmore", "body\r\n\r\nmore"},
      {"no empty line", "From: a@b\r\nTo: c@d\r\n", ""},
      {"empty file", "", ""},
      {"empty line first", "\r\nFrom: a@b\r\n", "From: a@b\r\n"},
      {"bare line ends", "From: a@b\n\nbody\nlast", "body\nlast"},
      {"body across blocks", "From: a@b\r\n\r\n" + big, big},
      {"header line longer than a buffer", longLine + "\r\n" + big, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyOf(c.copy), c.body);
  }
}

TEST_F(BodyOnlyCopyTest, MissingWorkingCopyIsFatalAndLeavesNoFile) {
  const std::string name = dir_.At("gone");
  try {
    WriteBodyOnlyCopy(run_, name);
    FAIL() << "no fatal error";
  } catch (const FatalExit& exit) {
    // The error number after ". Code=" is cut off, so only the message and the file name are
    // compared.
    EXPECT_EQ(exit.log_text.substr(0, exit.log_text.find(". Code=")),
              "FATAL ERROR: Cannot open file (6) " + name);
  }
  EXPECT_TRUE(std::filesystem::is_empty(run_.settings.spooldir));
}

}  // namespace
}  // namespace pv
