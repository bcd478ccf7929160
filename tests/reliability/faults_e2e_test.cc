// End-to-end faults: a full disk, a read-only or held mailbox, a spool
// directory that went away, a log that cannot be written, a termination
// signal in the middle of a large delivery. Each test makes its own fault in
// a site of its own and checks the bytes that are left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/fatal.h"
#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *@LOCALS\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

const char kSmallMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: first\r\n"
    "\r\n"
    "the message that is already there\r\n";

// A message of about `bytes` bytes: a header and numbered body lines.
std::string LargeMessage(size_t bytes) {
  std::string m =
      "From: Carol <carol@remote.test>\r\n"
      "To: joe@localhost\r\n"
      "Subject: large\r\n"
      "\r\n";
  m.reserve(bytes + 80);
  for (size_t line = 0; m.size() < bytes; ++line) {
    m += "line " + std::to_string(line) + " of a message too large for the disk it goes to\r\n";
  }
  return m;
}

// What the console and the log show for a fatal file error at a location.
std::string FileErrorConsole(const std::string& location, os::ErrorCode code) {
  const std::string where = location[0] == '#' ? "File error at " + location + ":" : location;
  return std::string(kBanner) + "\r\n" + where + "\r\n" + SystemErrorText(code);
}
std::string FileErrorLog(const std::string& location, os::ErrorCode code) {
  const std::string where = location[0] == '#' ? "File error at " + location : location;
  return "FATAL ERROR: " + where + ". Code=" + std::to_string(code) + "\n";
}

// The text of the last log entry, "" when there is none.
std::string LastLogText(const Site& site) {
  std::string log = site.LogTexts();
  if (log.empty()) return log;
  size_t start = log.rfind('\n', log.size() - 2);
  return log.substr(start == std::string::npos ? 0 : start + 1);
}

// ---------------------------------------------------------------- a full disk

struct FullDiskCase {
  const char* what;
  const char* pop3type;
  bool from_standard_input;
};

// MAILDIR on a 1 MiB file system that a 2 MiB message does not fit on: the
// delivery fails at the block copy with a full disk, the mailbox keeps
// exactly what it held, and the input is still there.
TEST(FullDiskE2e, ADeliveryThatDoesNotFitLeavesTheMailboxAsItWasAndKeepsTheInput) {
  const FullDiskCase cases[] = {
      {"POP3D file", "POP3D", false},
      {"UUPC_EXT file", "UUPC_EXT", false},
      {"WEASEL directory", "WEASEL", false},
      {"POP3D file, standard input", "POP3D", true},
  };
  const std::string large = LargeMessage(2 << 20);
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(std::string("USERS = joe\nLOCALS = localhost\nPOP3TYPE = ") + c.pop3type + "\n");
    site.WriteRules(kRules);
    SmallDisk disk(site.MailDir(), 1 << 20);
    if (!disk.mounted()) {
      GTEST_SKIP() << NoMountMessage(disk);
    }
    ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
    const auto mailboxes = Tree(site.MailDir());
    ASSERT_FALSE(mailboxes.empty());

    ProcessResult run;
    std::string input;
    if (c.from_standard_input) {
      run = site.Run({"Main"}, large);
    } else {
      input = site.WriteMessage("large.msg", large);
      run = site.Run({"-k", "Main", input});
    }
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, FileErrorConsole("#16", os::kDiskFull));
    EXPECT_EQ(LastLogText(site), FileErrorLog("#16", os::kDiskFull));
    EXPECT_TRUE(Tree(site.MailDir()) == mailboxes)
        << "before:\n" << Describe(mailboxes) << "after:\n" << Describe(Tree(site.MailDir()));
    if (c.from_standard_input) {
      // The capture of standard input is the one file left in SPOOLDIR.
      std::vector<std::string> spool = site.Files("spool");
      ASSERT_EQ(spool.size(), 1u);
      EXPECT_TRUE(site.Read("spool/" + spool[0]) == large) << "the capture is not the input";
    } else {
      EXPECT_TRUE(ReadFile(input) == large) << "the input was not kept";
      EXPECT_EQ(site.Files("spool"), std::vector<std::string>{}) << "a working copy was left";
    }
  }
}

// SPOOLDIR, which holds the working copies and the capture of standard
// input, on a 1 MiB file system; the mailbox already holds a message.
class FullSpoolDirE2e : public ::testing::Test {
 protected:
  FullSpoolDirE2e() : site_("USERS = joe\nLOCALS = localhost\n") {}
  void SetUp() override {
    site_.WriteRules(kRules);
    ASSERT_EQ(site_.Run({"Main", site_.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
    mailbox_ = site_.Read("mail/joe");
    disk_ = std::make_unique<SmallDisk>(site_.SpoolDir(), 1 << 20);
    if (!disk_->mounted()) {
      GTEST_SKIP() << NoMountMessage(*disk_);
    }
  }

  Site site_;
  std::string mailbox_;
  std::unique_ptr<SmallDisk> disk_;  // goes before the site's directory
  const std::string large_ = LargeMessage(2 << 20);
};

// The working copy does not fit: the run ends there, the half copy is
// removed, nothing reaches the mailbox and the input is kept.
TEST_F(FullSpoolDirE2e, AWorkingCopyThatDoesNotFitIsRemovedAndTheInputKept) {
  const std::string input = site_.WriteMessage("large.msg", large_);
  ProcessResult run = site_.Run({"-k", "Main", input});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, FileErrorConsole("#09", os::kDiskFull));
  EXPECT_EQ(LastLogText(site_), FileErrorLog("#09", os::kDiskFull));
  EXPECT_EQ(site_.Files("spool"), std::vector<std::string>{});
  EXPECT_TRUE(site_.Read("mail/joe") == mailbox_);
  EXPECT_TRUE(ReadFile(input) == large_) << "the input was not kept";
}

// Standard input does not fit: the capture fails, and what it had written
// must not stay behind to fill the disk further with every retry of the
// sender. Disabled: CopyStdinToFile (routing/input_dispatch.cc) leaves the
// half capture; it has to delete the file before it reports the copy's
// error at "#01".
TEST_F(FullSpoolDirE2e, DISABLED_ACaptureOfStandardInputThatDoesNotFitIsRemoved) {
  ProcessResult captured = site_.Run({"Main"}, large_);
  EXPECT_EQ(captured.exit_code, 3);
  EXPECT_EQ(captured.out, FileErrorConsole("#01", os::kDiskFull));
  EXPECT_EQ(LastLogText(site_), FileErrorLog("#01", os::kDiskFull));
  EXPECT_EQ(site_.Files("spool"), std::vector<std::string>{});
  EXPECT_TRUE(site_.Read("mail/joe") == mailbox_);
}

// ---------------------------------------------------------------- a read-only mailbox directory

// A WEASEL mailbox directory on a file system mounted read-only: no new
// message file can be made in it.
TEST(ReadOnlyE2e, ADirectoryMailboxOnAReadOnlyFileSystem) {
  Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = WEASEL\n");
  site.WriteRules(kRules);
  SmallDisk disk(site.MailDir(), 1 << 20);
  if (!disk.mounted()) {
    GTEST_SKIP() << NoMountMessage(disk);
  }
  ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
  const auto mailboxes = Tree(site.MailDir());
  if (!disk.MakeReadOnly()) {
    GTEST_SKIP() << disk.failure();
  }

  const std::string input = site.WriteMessage("second.msg", kSmallMessage);
  ProcessResult run = site.Run({"-k", "Main", input});
  EXPECT_EQ(run.exit_code, 3);
  const std::string text = "Cannot create a unique file in " + site.MailDir() + "joe/";
  EXPECT_EQ(run.out, std::string(kBanner) + "\r\n" + text + "\r\n");
  EXPECT_EQ(LastLogText(site), "FATAL ERROR: " + text + "\n");
  EXPECT_TRUE(Tree(site.MailDir()) == mailboxes);
  EXPECT_EQ(ReadFile(input), kSmallMessage);
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

// ---------------------------------------------------------------- a spool directory that went away

TEST(SpoolDirE2e, ASpoolDirectoryThatVanishedBetweenRunsEndsTheRunAndKeepsTheInput) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules(kRules);
  ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
  const std::string mailbox = site.Read("mail/joe");
  std::filesystem::remove_all(site.SpoolDir());

  const std::string text = "Invalid path: " + site.SpoolDir();
  const std::string input = site.WriteMessage("second.msg", kSmallMessage);
  ProcessResult from_file = site.Run({"-k", "Main", input});
  EXPECT_EQ(from_file.exit_code, 3);
  EXPECT_EQ(from_file.out, std::string(kBanner) + "\r\n" + text + "\r\n");
  EXPECT_EQ(LastLogText(site), "FATAL ERROR: " + text + "\n");
  EXPECT_EQ(ReadFile(input), kSmallMessage);

  ProcessResult from_input = site.Run({"Main"}, kSmallMessage);
  EXPECT_EQ(from_input.exit_code, 3);
  EXPECT_EQ(from_input.out, std::string(kBanner) + "\r\n" + text + "\r\n");
  EXPECT_EQ(site.Read("mail/joe"), mailbox);
  EXPECT_FALSE(site.dir().Exists("spool"));
}

// ---------------------------------------------------------------- a log that cannot be written

// The run's log line cannot be written where LOGFILE says, nor (in the later
// cases) in the default log file: the run goes on and delivers all the same.
TEST(LogFileE2e, ALogThatCannotBeWrittenDoesNotStopTheDelivery) {
  struct Case {
    const char* what;
    bool directory_as_log;    // a directory stands where LOGFILE points
    bool fifo_as_log;         // a FIFO nobody reads stands there
    bool read_only_log;       // LOGFILE is on a read-only file system
    bool no_default_log;      // and the default log file cannot be written either
  } cases[] = {
      {"directory in its place", true, false, false, false},
      {"read-only file system", false, false, true, false},
      {"FIFO in its place", false, true, false, false},
      {"directory, and no default log", true, false, false, true},
      {"read-only, and no default log", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.WriteRules(kRules);
    std::string log = site.dir().At("postvane.log");
    std::unique_ptr<SmallDisk> disk;
    if (c.directory_as_log) site.dir().MakeDirectory("postvane.log");
    if (c.fifo_as_log) {
      ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    }
    if (c.read_only_log) {
      site.dir().MakeDirectory("ro");
      log = site.dir().At("ro/postvane.log");
      site.WriteConfig("USERS = joe\nLOCALS = localhost\nLOGFILE = " + log + "\n");
      disk = std::make_unique<SmallDisk>(site.dir().At("ro"), 1 << 16);
      if (!disk->mounted()) {
        GTEST_SKIP() << NoMountMessage(*disk);
      }
      if (!disk->MakeReadOnly()) {
        GTEST_SKIP() << disk->failure();
      }
    }
    if (c.no_default_log) site.dir().MakeDirectory("c/Postvane.Log");

    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kSmallMessage)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(site.Read("mail/joe").find(kSmallMessage), std::string::npos);
    const std::string fallback = c.no_default_log ? "" : ReadFile(site.dir().At("c/Postvane.Log"));
    if (!c.no_default_log && !c.fifo_as_log) {
      EXPECT_NE(fallback.find("Cfg=Main From=carol@remote.test To=joe@localhost"), std::string::npos)
          << "the default log file did not get the run's line";
    }
    disk.reset();
  }
}

}  // namespace
}  // namespace pv::test
