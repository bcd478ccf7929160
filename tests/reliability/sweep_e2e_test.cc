// The run's lock and `postvane --sweep`: the leftovers of a run killed
// outright are removed once they are old, those of a live run never, and a
// capture that a fatal run kept is listed and kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/crash_support.h"
#include "reliability/fault_support.h"
#include "reliability/syscall_killer.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kPop3Rules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n";
// A program's working copy is a temporary file of the run, in SPOOLDIR.
const char kExecPop3Rules[] =
    "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = EXEC\nTARGET = /bin/true %F\nACTION = POP3\nTARGET = *\n";

// Sets the last change of every file below the site to the given minutes
// ago (two hours are past every age of the sweep).
void AgeEverything(const Site& site, int minutes = 120) {
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site.root())) {
    if (entry.is_regular_file()) std::filesystem::last_write_time(entry.path(), old);
  }
}

std::vector<std::string> RunLocks(const Site& site) {
  std::vector<std::string> locks;
  for (const std::string& name : site.Files("spool")) {
    if (IsRunLock(name)) locks.push_back(name);
  }
  return locks;
}

// A run from standard input waits for a held mailbox, with the working copy
// it made for a program in SPOOLDIR; hidden temporary files of its own and of a
// run that is gone (and left no lock file) lie in a mailbox directory and a
// spool directory. While it lives the sweep removes only the dead run's old
// files; once it has been killed outright, its files go too, but only when
// they are old.
TEST(SweepE2e, RemovesTheOldFilesOfRunsThatAreGoneAndNothingOfALiveRun) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.dir().MakeDirectory("q");
  site.dir().MakeDirectory("mail/ann");
  site.WriteRules(std::string(kExecPop3Rules) + "CONFIG = Other\nFROM = *\nTO = *\nACTION = SPOOL2\nTARGET = " +
                  site.dir().At("q") + "\n");
  site.dir().Write("mail/joe", kSmallMessage);
  HeldFile held(site.MailDir() + "joe");
  ASSERT_TRUE(held.held());

  ProcessSpec spec;
  spec.args = {"Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  // Too large to be held in memory, through a pipe (its capture a file
  // without a name), and copied for the program: the working copy is a file
  // of the run.
  const std::string large = LargeMessage((1 << 20) + 4096);
  auto run = std::make_unique<BackgroundRun>(spec, site.WriteMessage("stdin.msg", large), Input::kPipe);
  ASSERT_TRUE(run->started());
  // Once its copy is whole, the run goes on to the held mailbox and waits.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto captured = [&] {
    for (const std::string& name : site.VisibleFiles("spool")) {
      if (site.Read("spool/" + name) == large) return true;
    }
    return false;
  };
  while (!captured() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(captured()) << "the run never captured its input";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> locks = RunLocks(site);
  ASSERT_EQ(locks.size(), 1u);
  const std::string live_id = locks[0].substr(4, locks[0].size() - 9);
  const std::vector<std::string> temporaries = site.VisibleFiles("spool");

  const std::string dead_id = "999999-0000ABCD";
  site.dir().Write("mail/ann/.pv-" + dead_id + "-1.MSG", "half a mess");
  site.dir().Write("q/.pv-" + dead_id + "-2.MSG", "half a mess");
  site.dir().Write("mail/ann/.pv-" + live_id + "-1.MSG", "being written");
  site.dir().Write("mail/ann/.pv-notarun-1.MSG", "someone else's");
  site.dir().Write("spool/.pv-" + dead_id + "-3", "half a copy");
  AgeEverything(site);
  // Ten minutes is old for a run whose lock file says it is gone, not for
  // one that left none (it may still be writing).
  const std::string unknown = "q/.pv-888888-0000ABCD-1.MSG";
  site.dir().Write(unknown, "being written");
  std::filesystem::last_write_time(site.dir().At(unknown),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));

  ProcessResult live = site.Run({"--sweep"});
  EXPECT_EQ(live.exit_code, 0);
  EXPECT_EQ(live.out, "Removed " + site.SpoolDir() + ".pv-" + dead_id + "-3\r\n" + "Removed " +
                          site.MailDir() + "ann/.pv-" + dead_id + "-1.MSG\r\n" + "Removed " +
                          site.dir().At("q/") + ".pv-" + dead_id + "-2.MSG\r\n");
  EXPECT_EQ(site.VisibleFiles("spool"), temporaries);
  EXPECT_EQ(RunLocks(site), locks);
  EXPECT_TRUE(site.dir().Exists("mail/ann/.pv-" + live_id + "-1.MSG"));
  EXPECT_TRUE(site.dir().Exists("mail/ann/.pv-notarun-1.MSG"));
  EXPECT_TRUE(site.dir().Exists(unknown));

  // Killed outright: nothing of it is removed while it is young.
  run.reset();
  AgeEverything(site, 0);
  ProcessResult young = site.Run({"--sweep"});
  EXPECT_EQ(young.exit_code, 0);
  EXPECT_EQ(young.out, "");
  EXPECT_EQ(site.VisibleFiles("spool"), temporaries);

  const std::string listing = site.Read("spool/" + locks[0]);
  AgeEverything(site);
  ProcessResult dead = site.Run({"--sweep"});
  EXPECT_EQ(dead.exit_code, 0);
  std::string expected = "Removed " + site.MailDir() + "ann/.pv-" + live_id + "-1.MSG\r\n" + "Removed " +
                         site.dir().At(unknown) + "\r\n";
  // The working copy, then the lock file.
  for (const std::string& name : temporaries) {
    EXPECT_NE(listing.find("T " + site.SpoolDir() + name + "\n"), std::string::npos) << listing;
    expected += "Removed " + site.SpoolDir() + name + "\r\n";
  }
  expected += "Removed " + site.SpoolDir() + locks[0] + "\r\n";
  EXPECT_EQ(dead.out, expected);
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  EXPECT_EQ(site.Read("mail/joe"), kSmallMessage);
  EXPECT_TRUE(site.dir().Exists("mail/ann/.pv-notarun-1.MSG"));
  EXPECT_EQ(site.Run({"--sweep"}).out, "");
}

// A fatal run keeps its capture of standard input on purpose: the sweep
// lists it (path, size, age, recipients: those of the command line, else of
// the header's To field) and never removes it, nor the record of it.
TEST(SweepE2e, ListsTheCapturesThatFatalRunsKeptAndKeepsThem) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* recipients;
  } cases[] = {
      {"recipients of the header", {"Main"}, "joe@localhost"},
      {"recipients of the command line", {"-t", "ann@localhost", "-t", "bob@remote.test", "Main"},
       "ann@localhost, bob@remote.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.WriteRules("CONFIG = Main\nnot a rule line\n");
    ProcessResult fatal = site.Run(c.args, kSmallMessage);
    ASSERT_EQ(fatal.exit_code, 3) << fatal.out;
    const std::string capture = KeptCapture(site);
    ASSERT_FALSE(capture.empty());
    site.WriteRules(kPop3Rules);
    AgeEverything(site);
    const auto before = SiteTree(site);

    for (int sweep = 0; sweep < 2; ++sweep) {
      ProcessResult listed = site.Run({"--sweep"});
      EXPECT_EQ(listed.exit_code, 0);
      EXPECT_TRUE(std::regex_match(
          listed.out, std::regex("Kept " + site.SpoolDir() + capture + " size " +
                                 std::to_string(sizeof kSmallMessage - 1) + " age 2:00:0\\d for " +
                                 c.recipients + "\r\n")))
          << listed.out;
      EXPECT_TRUE(SiteTree(site) == before) << Describe(SiteTree(site));
    }
  }
}

// The lock of a live run is held: a second hold of the same file, as a sweep
// takes it, is refused, and the file goes when the run ends normally. (A run
// that makes no temporary file, a message delivered from its file or from
// standard input, held in memory or in a file without a name, makes no lock
// file either: this one copies the message for a program.)
TEST(SweepE2e, ARunHoldsItsLockWhileItLivesAndRemovesItAtTheEnd) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules(kExecPop3Rules);
  site.dir().Write("mail/joe", kSmallMessage);
  auto held = std::make_unique<HeldFile>(site.MailDir() + "joe");
  ProcessSpec spec;
  spec.args = {"Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun run(spec, site.WriteMessage("a.msg", LargeMessage((1 << 20) + 4096)), Input::kPipe);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RunLocks(site).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<std::string> locks = RunLocks(site);
  ASSERT_EQ(locks.size(), 1u);
  // Let the run take its lock, then try it as the sweep does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HeldFile second(site.SpoolDir() + locks[0]);
  EXPECT_FALSE(second.held()) << "the run's lock file is not locked";
  held.reset();
  bool timed_out = false;
  ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

// A delivery into a POP3D mailbox killed in the middle of its append leaves
// a piece of the message and the tail record beside the mailbox: the sweep
// cuts the piece back (as the next writer would) and removes the record,
// once nobody holds the mailbox.
TEST(SweepE2e, CutsBackTheTornTailThatAKilledWriterLeft) {
  const Layout& pop3d = kLayouts[0];
  const std::string before = [&] {
    LayoutSite reference(pop3d);
    return reference.Deliver(1) ? ReadFile(reference.Place()) : std::string();
  }();
  ASSERT_FALSE(before.empty());
  auto second = [&](LayoutSite& site) {
    ProcessSpec spec;
    spec.args = {"Main", site.WriteMessage("m2.msg", NumberedMessage(pop3d, 2, 256 << 10))};
    spec.env = site.env();
    // The leak check of a sanitizer build cannot run under the tracer.
    spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
    spec.cwd = site.root();
    return spec;
  };
  const std::string whole = ReferenceEntry(pop3d, 2, 256 << 10);
  LayoutSite counting(pop3d);
  ASSERT_TRUE(counting.Deliver(1));
  const long last = RunKilledAt(second(counting), 0).syscalls;
  // The last system calls that leave a piece behind are near the end of the
  // append: looked for from the end.
  for (long n = last; n > 0; --n) {
    LayoutSite site(pop3d);
    ASSERT_TRUE(site.Deliver(1));
    ASSERT_TRUE(RunKilledAt(second(site), n).killed);
    Found found;
    ReadSingleFile(site.Place(), Normalized(before), {whole}, found);
    if (!found.torn_tail || !found.tail_record) continue;
    const std::string record = site.MailDir() + ".joe.pv-tail";
    std::filesystem::last_write_time(record, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    ProcessResult swept = site.Run({"--sweep"});
    EXPECT_EQ(swept.exit_code, 0);
    EXPECT_NE(swept.out.find("Cut back " + site.MailDir() + "joe\r\n"), std::string::npos) << swept.out;
    const std::string after = ReadFile(site.Place());
    EXPECT_TRUE(Normalized(after) == Normalized(before))
        << "killed at system call " << n << ": " << after.size() << " bytes, " << before.size() << " before";
    EXPECT_FALSE(std::filesystem::exists(record));
    return;
  }
  FAIL() << "no system call of the append left a piece of it behind";
}

}  // namespace
}  // namespace pv::test
