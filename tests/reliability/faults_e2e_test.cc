// End-to-end faults: a full disk, a read-only or held mailbox, a spool
// directory that went away, a log that cannot be written, a termination
// signal in the middle of a large delivery. Each test makes its own fault in
// a site of its own and checks the bytes that are left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

// What the console and the log show for a fatal file error at a location.
std::string FileErrorConsole(const std::string& location, os::ErrorCode code) {
  const std::string where = location[0] == '#' ? "File error at " + location + ":" : location;
  return std::string(kBanner) + "\r\n" + where + "\r\n" + SystemErrorText(code);
}
std::string FileErrorLog(const std::string& location, os::ErrorCode code) {
  const std::string where = location[0] == '#' ? "File error at " + location : location;
  return "FATAL ERROR: " + where + ". Code=" + std::to_string(code) + "\n";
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
      {"MBOX file", "MBOX", false},
      {"MAILDIR directory", "MAILDIR", false},
      {"POP3D file, standard input", "POP3D", true},
  };
  const std::string large = LargeMessage(2 << 20);
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(std::string("USERS = joe\nLOCALS = localhost\nPOP3TYPE = ") + c.pop3type + "\n");
    site.WriteRules(kRules);
    SmallDisk disk(site.MailDir(), 1 << 20);
    if (!disk.mounted()) {
      PV_FAULT_UNAVAILABLE(NoMountMessage(disk));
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
      // The capture of standard input is the one file left in SPOOLDIR,
      // recorded as kept.
      const std::string capture = KeptCapture(site);
      EXPECT_TRUE(site.Read("spool/" + capture) == large) << "the capture is not the input";
    } else {
      EXPECT_TRUE(ReadFile(input) == large) << "the input was not kept";
      EXPECT_EQ(site.Files("spool"), std::vector<std::string>{}) << "a working copy was left";
    }
  }
}

// A report written straight into the postmaster's mailbox, carrying a
// message that does not fit: the postmaster's mailbox is cut back to what it
// held, and the input is kept.
TEST(FullDiskE2e, AReportThatDoesNotFitLeavesThePostmastersMailboxAsItWas) {
  Site site("USERS = joe\nLOCALS = localhost\nPOSTMASTERS = pm\nERRPOSTMASTER = BODY\n");
  site.WriteRules(kRules);
  SmallDisk disk(site.MailDir(), 1 << 20);
  if (!disk.mounted()) {
    PV_FAULT_UNAVAILABLE(NoMountMessage(disk));
  }
  site.dir().Write("mail/pm", "an earlier report\r\n");
  std::string large = LargeMessage(2 << 20);
  large.replace(large.find("To: joe@"), 8, "To: ann@");  // ann is no user
  const std::string input = site.WriteMessage("large.msg", large);
  ProcessResult run = site.Run({"-k", "Main", input});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, FileErrorConsole("#20", os::kDiskFull));
  EXPECT_EQ(LastLogText(site), FileErrorLog("#20", os::kDiskFull));
  EXPECT_EQ(site.Read("mail/pm"), "an earlier report\r\n");
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"pm"});
  EXPECT_TRUE(ReadFile(input) == large) << "the input was not kept";
}

// A SPOOL2 delivery whose message file fits but whose INDEX.LST line does
// not: the line is taken back out, the message file removed.
TEST(FullDiskE2e, AnIndexLineThatDoesNotFitLeavesTheIndexAsItWas) {
  Site site("LOCALS = localhost\n");
  site.dir().MakeDirectory("q");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = SPOOL2\nTARGET = " + site.dir().At("q") + "\n");
  constexpr size_t kPage = 4096;
  SmallDisk disk(site.dir().At("q"), 8 * kPage);
  if (!disk.mounted()) {
    PV_FAULT_UNAVAILABLE(NoMountMessage(disk));
  }
  // INDEX.LST fills its page to the last byte; a filler leaves one free
  // page, which the message file takes.
  const std::string index = std::string(kPage - 2, 'x') + "\r\n";
  site.dir().Write("q/INDEX.LST", index);
  struct statvfs fs;
  ASSERT_EQ(statvfs(site.dir().At("q").c_str(), &fs), 0);
  ASSERT_GT(fs.f_bavail, 1u);
  site.dir().Write("q/filler", std::string((fs.f_bavail - 1) * fs.f_bsize, 'f'));
  const auto before = Tree(site.dir().At("q"));

  const std::string input = site.WriteMessage("a.msg", kSmallMessage);
  ProcessResult run = site.Run({"-k", "Main", input});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, FileErrorConsole("#29", os::kDiskFull));
  EXPECT_EQ(LastLogText(site), FileErrorLog("#29", os::kDiskFull));
  EXPECT_TRUE(Tree(site.dir().At("q")) == before) << Describe(Tree(site.dir().At("q")));
  EXPECT_EQ(ReadFile(input), kSmallMessage);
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
      PV_FAULT_UNAVAILABLE(NoMountMessage(*disk_));
    }
  }

  Site site_;
  std::string mailbox_;
  std::unique_ptr<SmallDisk> disk_;  // goes before the site's directory
  const std::string large_ = LargeMessage(2 << 20);
};

// The working copy does not fit: the run ends there, the half copy is
// removed, nothing reaches the mailbox and the input is kept. (The rule
// changes the sender and hands the copy to a program, so the copy must be a
// file.)
TEST_F(FullSpoolDirE2e, AWorkingCopyThatDoesNotFitIsRemovedAndTheInputKept) {
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nMASQUERADE = localhost\nACTION = EXEC\n"
                   "TARGET = /bin/true %F\nACTION = POP3\nTARGET = *\n");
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
// sender.
TEST_F(FullSpoolDirE2e, ACaptureOfStandardInputThatDoesNotFitIsRemoved) {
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
    PV_FAULT_UNAVAILABLE(NoMountMessage(disk));
  }
  ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
  const auto mailboxes = Tree(site.MailDir());
  if (!disk.MakeReadOnly()) {
    PV_FAULT_UNAVAILABLE(disk.failure());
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
      {"FIFO in its place", false, true, false, false},
      {"directory, and no default log", true, false, false, true},
      // Last: they need a mount, and the test ends where that is refused.
      {"read-only file system", false, false, true, false},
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
        PV_FAULT_UNAVAILABLE(NoMountMessage(*disk));
      }
      if (!disk->MakeReadOnly()) {
        PV_FAULT_UNAVAILABLE(disk->failure());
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

// LOGFILE is a FIFO that nobody reads, and a termination signal arrives
// while the run waits on standard input: the signal's line cannot go there
// and goes to the default log file, and the run ends as the signal says
// instead of waiting for a reader forever.
TEST(LogFileE2e, ASignalLineForAFifoNobodyReadsGoesToTheDefaultLog) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules(kRules);
  ASSERT_EQ(mkfifo(site.dir().At("postvane.log").c_str(), 0600), 0);
  // Standard input is a FIFO too, held open for writing, so the run waits.
  const std::string input = site.dir().At("input");
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  const int writer = open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ProcessSpec spec;
  spec.args = {"Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun run(spec, input);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitUntilIn(0)) << "the run did not begin to read";
  run.Signal(SIGTERM);
  bool timed_out = false;
  ProcessResult result = run.Wait(std::chrono::seconds(20), &timed_out);
  close(writer);
  EXPECT_FALSE(timed_out) << "the run hung on the log";
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(std::regex_match(ReadFile(site.dir().At("c/Postvane.Log")),
                               std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d FATAL ERROR: Got signal 3 \(Kill\)\r\n)")))
      << ReadFile(site.dir().At("c/Postvane.Log"));
}

// ---------------------------------------------------------------- files that cannot be opened for 20 attempts

// What stands where a delivery opens its file.
enum class Plant {
  kHeld,      // the file, held by another process for the whole window
  kReadOnly,  // the file, on a file system mounted read-only
  kLink,      // a symbolic link to a file outside the site's trees
  kFifo,      // a FIFO that nobody reads
  kDevice,    // a character device that swallows what it is given
  kDirectory, // a directory
};

struct RefusalCase {
  const char* what;
  const char* config;     // main configuration lines after the default ones
  const char* rules;      // "{q}" stands for the spool directory q/
  const char* recipient;  // the To: address of the message
  const char* file;       // the refused file, relative to the site
  Plant plant;
  os::ErrorCode code;
  bool from_standard_input = false;  // else a message file with -k
};

const char kPop3Rules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n";
const char kIndexRules[] = "CONFIG = Main\nFROM = *\nTO = *\nACTION = SPOOL2\nTARGET = {q}\n";

// One run of a refusal case in a site of its own, in the background.
class RefusedRun {
 public:
  explicit RefusedRun(const RefusalCase& c)
      : case_(c), site_(std::string("USERS = joe\nLOCALS = localhost\nPOSTMASTERS = pm\n") + c.config) {
    std::string rules = c.rules;
    const size_t q = rules.find("{q}");
    if (q != std::string::npos) rules.replace(q, 3, site_.dir().At("q"));
    site_.WriteRules(rules);
    site_.dir().MakeDirectory("q");
    message_ = "From: carol@remote.test\r\nTo: " + std::string(c.recipient) +
               "\r\nSubject: refused\r\n\r\nbody\r\n";
    input_ = site_.WriteMessage("a.msg", message_);
  }

  // Plants the fault; false (with the reason) when this machine cannot.
  bool Plant(std::string* why) {
    const std::string path = site_.dir().At(case_.file);
    const std::string parent = std::filesystem::path(path).parent_path().string();
    switch (case_.plant) {
      case Plant::kHeld:
        WriteFile(path, "a message that is already there\r\n");
        held_ = std::make_unique<HeldFile>(path);
        if (!held_->held()) *why = "cannot lock " + path;
        return held_->held();
      case Plant::kReadOnly:
        disk_ = std::make_unique<SmallDisk>(parent, 1 << 16);
        if (!disk_->mounted()) {
          *why = NoMountMessage(*disk_);
          return false;
        }
        WriteFile(path, "a message that is already there\r\n");
        if (!disk_->MakeReadOnly()) {
          *why = disk_->failure();
          return false;
        }
        return true;
      case Plant::kLink:
        site_.dir().Write("outside/target", "a file outside the mail trees\r\n");
        return symlink(site_.dir().At("outside/target").c_str(), path.c_str()) == 0;
      case Plant::kFifo:
        return mkfifo(path.c_str(), 0600) == 0;
      case Plant::kDevice:
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          *why = "mknod of a null device: " + std::string(std::strerror(errno));
          return false;
        }
        return true;
      case Plant::kDirectory:
        site_.dir().MakeDirectory(case_.file);
        return true;
    }
    return false;
  }

  void Start() {
    before_ = Snapshot();
    ProcessSpec spec;
    spec.args = {"-k", "Main", input_};
    if (case_.from_standard_input) spec.args = {"Main"};
    spec.env = site_.env();
    spec.cwd = site_.root();
    run_ = std::make_unique<BackgroundRun>(spec, case_.from_standard_input ? input_ : "/dev/null");
  }

  bool Ended() { return run_->Ended(); }

  void Check() {
    SCOPED_TRACE(case_.what);
    bool timed_out = false;
    ProcessResult result = run_->Wait(std::chrono::seconds(120), &timed_out);
    ASSERT_FALSE(timed_out) << "the run did not end";
    EXPECT_EQ(result.exit_code, 3);
    // 20 attempts, each followed by a wait of 500 ms and a random 0 to 999 ms.
    EXPECT_GE(run_->Seconds(), 10.0) << "the retry window was cut short";
    EXPECT_LE(run_->Seconds(), 30.0) << "the retry window ran over";
    std::printf("[ window   ] %s: %.1f s\n", case_.what, run_->Seconds());
    const std::string where = "Cannot open file (7) " + site_.dir().At(case_.file);
    EXPECT_EQ(result.out, FileErrorConsole(where, case_.code));
    EXPECT_EQ(LastLogText(site_), FileErrorLog(where, case_.code));
    // Nothing changed: the refused file, a link's target, the other mail and
    // spool files, and the input that -k would have deleted; the capture of
    // standard input is kept.
    auto after = Snapshot();
    if (case_.from_standard_input) {
      const std::string capture = KeptCapture(site_);
      EXPECT_EQ(site_.Read("spool/" + capture), message_);
      after.erase("spool/" + capture);
      std::erase_if(after, [](const auto& entry) { return IsRunLock(entry.first); });
    }
    EXPECT_TRUE(after == before_) << "before:\n" << Describe(before_) << "after:\n" << Describe(after);
  }

 private:
  // The site without the log and the semaphores, which every run touches.
  std::map<std::string, TreeEntry> Snapshot() const { return SiteTree(site_); }

  RefusalCase case_;
  Site site_;
  std::string message_;
  std::string input_;
  std::map<std::string, TreeEntry> before_;
  std::unique_ptr<HeldFile> held_;
  std::unique_ptr<SmallDisk> disk_;  // goes before the site's directory
  std::unique_ptr<BackgroundRun> run_;
};

// Plants every case's fault and starts its run; all runs go side by side,
// so the cases take one retry window, not one each. Each run's time from its
// start to the moment its end is first seen is the length of its window.
// A fault that cannot be planted here ends the test before any run starts.
void RunSideBySide(const std::vector<RefusalCase>& cases) {
  std::vector<std::unique_ptr<RefusedRun>> runs;
  for (const RefusalCase& c : cases) {
    auto run = std::make_unique<RefusedRun>(c);
    std::string why;
    if (!run->Plant(&why)) PV_FAULT_UNAVAILABLE(std::string(c.what) + ": " + why);
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) run->Start();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (bool all = false; !all && std::chrono::steady_clock::now() < give_up;) {
    all = true;
    for (auto& run : runs) all = run->Ended() && all;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& run : runs) run->Check();
}

// Every way a delivery file can be out of reach for the whole retry window
// (20 attempts, 10 to 30 seconds): each run ends with "Cannot open file (7)"
// and the error of its last try, and leaves every file as it was.
TEST(LongRetryWindowE2e, FilesOutOfReachForTwentyAttemptsEndTheRunAndChangeNothing) {
  RunSideBySide({
      {"held POP3D mailbox", "", kPop3Rules, "joe@localhost", "mail/joe", Plant::kHeld,
       os::kSharingViolation},
      {"held POP3D mailbox, standard input", "", kPop3Rules, "joe@localhost", "mail/joe",
       Plant::kHeld, os::kSharingViolation, true},
      {"held INDEX.LST", "", kIndexRules, "joe@localhost", "q/INDEX.LST", Plant::kHeld,
       os::kSharingViolation},
      {"POP3D mailbox that is a link", "", kPop3Rules, "joe@localhost", "mail/joe", Plant::kLink,
       os::kAccessDenied},
      {"UUPC_EXT mailbox that is a link", "POP3TYPE = UUPC_EXT\nMAILEXT = MBX\n", kPop3Rules,
       "joe@localhost", "mail/joe.MBX", Plant::kLink, os::kAccessDenied},
      {"POP3D mailbox that is a FIFO", "", kPop3Rules, "joe@localhost", "mail/joe", Plant::kFifo,
       os::kAccessDenied},
      {"POP3D mailbox that is a directory", "", kPop3Rules, "joe@localhost", "mail/joe",
       Plant::kDirectory, os::kAccessDenied},
      {"INDEX.LST that is a link", "", kIndexRules, "joe@localhost", "q/INDEX.LST", Plant::kLink,
       os::kAccessDenied},
      {"INDEX.LST that is a FIFO", "", kIndexRules, "joe@localhost", "q/INDEX.LST", Plant::kFifo,
       os::kAccessDenied},
      {"postmaster mailbox that is a link, for a report", "", kPop3Rules, "ann@localhost", "mail/pm",
       Plant::kLink, os::kAccessDenied},
  });
}

// The same for the faults that only root can plant: a file system mounted
// read-only and a device node.
TEST(LongRetryWindowE2e, FilesOutOfReachAsOnlyRootCanMakeThem) {
  RunSideBySide({
      {"POP3D mailbox on a read-only file system", "", kPop3Rules, "joe@localhost", "mail/joe",
       Plant::kReadOnly, os::kAccessDenied},
      {"POP3D mailbox that is a null device", "", kPop3Rules, "joe@localhost", "mail/joe",
       Plant::kDevice, os::kAccessDenied},
  });
}

// ---------------------------------------------------------------- a termination signal during a delivery

// The size of the mail below the mailbox path: the file, or the largest
// file in the directory.
uint64_t StoredBytes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t largest = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    std::error_code size_ec;
    uint64_t size = entry.file_size(size_ec);
    if (!size_ec && size > largest) largest = size;
  }
  return largest;
}

// SIGTERM while a run from standard input waits for a held mailbox: the
// whole capture stays in SPOOLDIR, as after any fatal end of the run.
TEST(SignalDuringDeliveryE2e, TerminationKeepsAWholeCaptureOfStandardInput) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  // The rule hands a copy to a program, so a working copy file follows the
  // capture.
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nMASQUERADE = localhost\nACTION = EXEC\n"
                  "TARGET = /bin/true %F\nACTION = POP3\nTARGET = *\n");
  ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
  HeldFile held(site.MailDir() + "joe");
  ASSERT_TRUE(held.held());
  const std::string before = site.Read("mail/joe");

  ProcessSpec spec;
  spec.args = {"Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun run(spec, site.WriteMessage("stdin.msg", kSmallMessage));
  ASSERT_TRUE(run.started());
  // The capture is held in memory, the working copy lies in SPOOLDIR, and
  // the run waits for the mailbox.
  ASSERT_TRUE(run.WaitUntilIn(72)) << "the run never reached the mailbox";
  ASSERT_EQ(site.VisibleFiles("spool").size(), 1u) << "no working copy beside a capture held in memory";
  run.Signal(SIGTERM);
  bool timed_out = false;
  ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(result.signal, SIGTERM);
  // The working copy went; the capture, the message itself, stayed.
  EXPECT_EQ(site.Read("spool/" + KeptCapture(site)), kSmallMessage);
  EXPECT_TRUE(site.Read("mail/joe") == before);
}

// SIGTERM while a 200 MB message is being appended to a mailbox that holds
// one message already: afterwards the mailbox holds that message alone, or
// that message and the whole new one, never a part of it. The signal is
// sent once the mailbox has begun to grow, so it falls into the copy.
TEST(SignalDuringDeliveryE2e, TerminationInTheMiddleOfALargeAppendLeavesAWholeMailbox) {
  const std::string large = LargeMessage(200u << 20);
  for (const char* type : {"POP3D", "WEASEL"}) {
    SCOPED_TRACE(type);
    const bool directory = std::string(type) == "WEASEL";
    Site site(std::string("USERS = joe\nLOCALS = localhost\nPOP3TYPE = ") + type + "\n");
    site.WriteRules(kRules);
    ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
    const auto before = Tree(site.MailDir());
    const uint64_t first = StoredBytes(site.MailDir() + "joe");

    ProcessSpec spec;
    spec.args = {"Main", site.WriteMessage("large.msg", large)};
    spec.env = site.env();
    spec.cwd = site.root();
    BackgroundRun run(spec);
    ASSERT_TRUE(run.started());
    bool signalled = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (StoredBytes(site.MailDir() + "joe") > first) {
        run.Signal(SIGTERM);
        signalled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(signalled) << "the mailbox never began to grow";
    bool timed_out = false;
    ProcessResult result = run.Wait(std::chrono::seconds(120), &timed_out);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(result.signal == SIGTERM || result.exit_code == 0)
        << "exit " << result.exit_code << ", signal " << result.signal;
    // The working copy went with the run.
    EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
    if (result.signal == SIGTERM) {
      EXPECT_TRUE(std::regex_match(LastLogText(site),
                                   std::regex("FATAL ERROR: Got signal \\d+ \\([A-Za-z+]+\\)\n")))
          << LastLogText(site);
    }

    auto after = Tree(site.MailDir());
    if (after == before) continue;  // the message was not stored at all
    // Else exactly one thing changed: the new message, stored whole. (The
    // bytes are looked at where they are: they are 200 MB.)
    const std::string* box = nullptr;
    size_t start = 0;
    if (directory) {
      for (const auto& [name, entry] : before) {
        EXPECT_TRUE(after.count(name) != 0 && after.at(name) == entry) << name << " changed";
        after.erase(name);
      }
      ASSERT_EQ(after.size(), 1u) << Describe(after);
      box = &after.begin()->second.bytes;
    } else {
      box = &after.at("joe").bytes;
      const std::string& old = before.at("joe").bytes;
      ASSERT_GE(box->size(), old.size() + 4);
      EXPECT_TRUE(box->compare(0, old.size(), old) == 0) << "the first message changed";
      EXPECT_EQ(box->compare(old.size(), 4, "\r\n\r\n"), 0);
      start = old.size() + 4;
    }
    const size_t from_end = box->find("\r\n", start);
    ASSERT_NE(from_end, std::string::npos);
    EXPECT_TRUE(std::regex_match(box->substr(start, from_end - start), std::regex("From Postvane .*")));
    EXPECT_EQ(box->size() - from_end - 2, large.size()) << "a part of the message was stored";
    EXPECT_TRUE(box->compare(from_end + 2, std::string::npos, large) == 0);
  }
}

}  // namespace
}  // namespace pv::test
