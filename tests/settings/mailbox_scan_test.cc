#include "settings/mailbox_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pv {
namespace {

// A mailbox directory holding mailbox files and mailbox directories of every
// layout at once, plus hidden names that no scan may find.
class MailboxScanTest : public ::testing::Test {
 protected:
  MailboxScanTest() {
    for (const char* file : {"JOHN.MBX", "MARY.MBX", "lower.mbx", "notes.txt", ".hidden.MBX"}) {
      dir_.Write(std::string("mail/") + file, "From x\r\n");
    }
    for (const char* sub : {"alice", "bob", "box.MBX", ".hiddendir"}) dir_.MakeDirectory(std::string("mail/") + sub);
    settings_.maildir = dir_.At("mail/");
    settings_.users.Add("configured");
  }

  // The names the scan appended after the configured one, sorted (the order
  // of the file system is not fixed).
  std::vector<std::string> Scanned() const {
    EXPECT_FALSE(settings_.users.empty());
    if (settings_.users.empty()) return {};
    EXPECT_EQ(settings_.users[0], "configured");
    std::vector<std::string> names(settings_.users.begin() + 1, settings_.users.end());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  Settings settings_;
};

struct ScanCase {
  int pop3type;
  const char* mailext;
  std::vector<std::string> names;
};

TEST_F(MailboxScanTest, TakesTheObjectsOfEachLayout) {
  const ScanCase cases[] = {
      {kPop3d, "", {"JOHN.MBX", "MARY.MBX", "lower.mbx", "notes.txt"}},
      {kPop3d, ".MBX", {"JOHN.MBX", "MARY.MBX", "lower.mbx", "notes.txt"}},
      {kOs2Pops, "", {"alice", "bob", "box.MBX"}},
      {kWeasel, ".MBX", {"alice", "bob", "box.MBX"}},
      {kUupcExt, ".MBX", {"JOHN", "MARY", "lower"}},
      {kUupcExt, "", {"JOHN.MBX", "MARY.MBX", "lower.mbx", "notes.txt"}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "POP3TYPE " << c.pop3type << " MAILEXT '" << c.mailext << "'");
    settings_.users.Clear();
    settings_.users.Add("configured");
    settings_.pop3type = c.pop3type;
    settings_.mailext = c.mailext;
    ScanMailboxes(settings_);
    EXPECT_EQ(Scanned(), c.names);
  }
}

// The mbox files are the mailboxes; a dotlock beside one is none.
TEST_F(MailboxScanTest, MboxFindsTheFilesButNotTheirDotlocks) {
  dir_.Write("mail/JOHN.MBX.lock", "");
  dir_.Write("mail/lock", "");
  settings_.pop3type = kMbox;
  ScanMailboxes(settings_);
  EXPECT_EQ(Scanned(), (std::vector<std::string>{"JOHN.MBX", "MARY.MBX", "lock", "lower.mbx", "notes.txt"}));
}

// A Maildir is a directory with a new/ in it; other directories and files
// are no mailboxes.
TEST_F(MailboxScanTest, MaildirFindsTheDirectoriesThatHoldANewDirectory) {
  dir_.MakeDirectory("mail/carol/new");
  dir_.MakeDirectory("mail/carol/cur");
  dir_.MakeDirectory("mail/dave/cur");
  dir_.Write("mail/erin/new", "a file, not a directory");
  settings_.pop3type = kMaildir;
  ScanMailboxes(settings_);
  EXPECT_EQ(Scanned(), std::vector<std::string>{"carol"});
}

TEST_F(MailboxScanTest, MissingOrEmptyDirectoryAddsNothing) {
  for (int type : {kPop3d, kWeasel, kUupcExt}) {
    settings_.pop3type = type;
    settings_.mailext = ".MBX";
    settings_.maildir = dir_.At("no such dir/");
    ScanMailboxes(settings_);
    dir_.MakeDirectory("empty");
    settings_.maildir = dir_.At("empty/");
    ScanMailboxes(settings_);
  }
  EXPECT_EQ(Scanned(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pv
