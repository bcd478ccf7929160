// What makes a delivery into the Linux layouts last and keep out of others'
// way, seen from outside. The order of the system calls, as strace records
// them: a Maildir message is synced before it is moved into new/, and new/
// after it; an mbox append is synced before its dotlock goes, and the
// dotlock is taken before the mailbox is opened. And the dotlock of an mbox
// is there while the run waits for the mailbox and never outlives the run,
// also when a termination signal ends the run while it waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_support.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";

// The system calls of one run of the binary in the site, one per line
// (without the process ids); empty when strace cannot be run.
std::vector<std::string> Traced(Site& site, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.binary = "/usr/bin/env";
  spec.args = {"strace", "-f", "-qq", "-y", "-o", site.dir().At("trace"),
               "-e", "trace=openat,fsync,fdatasync,rename,renameat2,link,linkat,unlink,unlinkat,close,pwrite64",
               POSTVANE_BINARY};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = site.env();
  const char* path = std::getenv("PATH");
  spec.env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  // The leak check of a sanitizer build cannot run under a tracer.
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
  spec.cwd = site.root();
  ProcessResult run = RunProcess(spec);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> calls;
  std::istringstream lines(site.Read("trace"));
  std::string line;
  static const std::regex kPid(R"(^\d+\s+)");
  while (std::getline(lines, line)) calls.push_back(std::regex_replace(line, kPid, ""));
  return calls;
}

// The descriptor a matching openat returned, as text (its number).
std::string Descriptor(const std::string& call) {
  const std::string result = call.substr(call.rfind("= ") + 2);
  return result.substr(0, result.find('<'));
}

// A name in a directory as strace -y shows it in a call: "dir/name" in a
// path, or "dir>, \"name" after a descriptor of the directory (a regular
// expression).
std::string In(const std::string& directory, const std::string& name) {
  return directory + "(/|>, \")" + name;
}

#define SKIP_WITHOUT_STRACE()                                       \
  do {                                                              \
    if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is missing"); \
  } while (0)

TEST(LayoutSyncE2e, AMaildirMessageIsSyncedThenMovedIntoNewThenNewIsSynced) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MAILDIR\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
  const std::string message = site.WriteMessage("a.msg", kMessage);
  ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);  // the Maildir exists: only the message's calls
  const std::vector<std::string> calls = Traced(site, {"Main", message});
  const std::string all = [&] {
    std::string text;
    for (const std::string& call : calls) text += call + "\n";
    return text;
  }();

  const size_t created = Find(calls, std::regex("^openat\\(.*" + In("/mail/joe/tmp", "\\.pv-") + R"([^"]*", [^)]*O_CREAT\|O_EXCL.*= \d+)"));
  ASSERT_LT(created, calls.size()) << all;
  const std::string fd = Descriptor(calls[created]);
  const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + fd + "[<)]"), created);
  // A move that never replaces a message of the same name: a rename that
  // refuses to, or a hard link.
  const size_t moved = Find(calls,
                            std::regex("^(renameat2\\(.*" + In("/tmp", "\\.pv-") + ".*" +
                                       In("/new", "[^\"]*,S=\\d+\"") + ", RENAME_NOREPLACE|linkat\\(.*" +
                                       In("/tmp", "\\.pv-") + ".*" + In("/new", "[^\"]*,S=\\d+\"") + ")"),
                            created);
  const size_t new_synced = Find(calls, std::regex(R"(^fsync\(\d+<[^>]*/mail/joe/new/?>\))"), moved);
  EXPECT_LT(synced, moved) << "the message was not on the disk before it was moved\n" << all;
  EXPECT_LT(moved, calls.size()) << all;
  EXPECT_LT(new_synced, calls.size()) << "new/ was not synced after the move\n" << all;
}

TEST(LayoutSyncE2e, AnMboxAppendIsSyncedBeforeItsDotlockGoes) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MBOX\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
  site.dir().Write("mail/joe", "");
  const std::vector<std::string> calls = Traced(site, {"Main", site.WriteMessage("a.msg", kMessage)});
  std::string all;
  for (const std::string& call : calls) all += call + "\n";

  // The lock appears with its text, moved to its name without replacing one.
  const size_t locked =
      Find(calls, std::regex("^(renameat2\\(.*" + In("/mail", "joe\\.lock") + "\", RENAME_NOREPLACE\\) = 0|linkat\\(.*" +
                             In("/mail", "joe\\.lock") + "\", 0\\) = 0)"));
  const size_t opened = Find(calls, std::regex("^openat\\(.*" + In("/mail", "joe") + R"(", O_WRONLY.*= \d+)"));
  ASSERT_LT(locked, calls.size()) << all;
  ASSERT_LT(opened, calls.size()) << all;
  EXPECT_LT(locked, opened) << "the mailbox was opened before its dotlock was taken\n" << all;
  const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + Descriptor(calls[opened]) + "[<)]"), opened);
  const size_t unlocked = Find(calls, std::regex("^unlink(at)?\\(.*" + In("/mail", "joe\\.lock") + "\""), opened);
  EXPECT_LT(synced, unlocked) << "the dotlock went before the append was on the disk\n" << all;
  EXPECT_LT(unlocked, calls.size()) << all;
}

// The tail record of a single-file mailbox is made idle only once the append
// is on the disk (and it stays, to be rewritten by the next append): idle
// before the sync, a power failure could leave a torn tail that no record
// lets the next writer cut back.
TEST(LayoutSyncE2e, ATailRecordGoesIdleOnlyAfterItsMailboxIsSynced) {
  SKIP_WITHOUT_STRACE();
  for (const char* layout : {"POP3D", "MBOX", "UUPC_EXT"}) {
    SCOPED_TRACE(layout);
    const bool uupc = std::string(layout) == "UUPC_EXT";
    Site site(std::string("USERS = joe\nLOCALS = localhost\nPOP3TYPE = ") + layout + "\n" +
              (uupc ? "MAILEXT = .MBX\n" : ""));
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    const std::string box = uupc ? "joe\\.MBX" : "joe";
    site.dir().Write(uupc ? "mail/joe.MBX" : "mail/joe", "");
    const std::vector<std::string> calls = Traced(site, {"Main", site.WriteMessage("a.msg", kMessage)});
    std::string all;
    for (const std::string& call : calls) all += call + "\n";
    const size_t recorded =
        Find(calls, std::regex("^openat\\(.*" + In("/mail", "\\." + box + "\\.pv-tail") + R"(", [^)]*O_CREAT.*= \d+)"));
    const size_t opened = Find(calls, std::regex("^openat\\(.*" + In("/mail", box) + R"(", O_WRONLY.*= \d+)"));
    ASSERT_LT(recorded, calls.size()) << all;
    ASSERT_LT(opened, calls.size()) << all;
    const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + Descriptor(calls[opened]) + "[<)]"), opened);
    // The record's last write is the one that makes it idle.
    const std::regex record_write("^pwrite64\\(\\d+<[^>]*" + In("/mail", "\\." + box + "\\.pv-tail") + ">");
    size_t idle = calls.size();
    for (size_t i = recorded; i < calls.size(); ++i) {
      if (std::regex_search(calls[i], record_write)) idle = i;
    }
    ASSERT_LT(synced, calls.size()) << all;
    ASSERT_LT(idle, calls.size()) << all;
    EXPECT_LT(synced, idle) << "the tail record went idle before the mailbox was synced\n" << all;
    EXPECT_EQ(Find(calls, std::regex("^unlink(at)?\\(.*" + In("/mail", "\\." + box + "\\.pv-tail") + "\""), recorded),
              calls.size())
        << "the tail record was removed: the next append would make a file again\n" << all;
    EXPECT_TRUE(IsIdleTailRecord(site.dir().At(uupc ? "mail/.joe.MBX.pv-tail" : "mail/.joe.pv-tail")));
  }
}

TEST(MboxLockE2e, ARunThatEndsWhileItWaitsForTheMailboxLeavesNoDotlock) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "SIGTERM while waiting" : "the holder lets go");
    Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MBOX\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    site.dir().Write("mail/joe", "");
    auto held = std::make_unique<HeldFile>(site.MailDir() + "joe");
    ASSERT_TRUE(held->held());

    ProcessSpec spec;
    spec.args = {"Main", site.WriteMessage("a.msg", kMessage)};
    spec.env = site.env();
    spec.cwd = site.root();
    BackgroundRun run(spec);
    ASSERT_TRUE(run.started());
    // The dotlock appears while the run waits for the mailbox's own lock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!site.dir().Exists("mail/joe.lock") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(site.dir().Exists("mail/joe.lock")) << "no dotlock while waiting";
    EXPECT_EQ(site.Read("mail/joe"), "");
    if (signalled) {
      run.Signal(SIGTERM);
    } else {
      held.reset();
    }
    bool timed_out = false;
    ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
    ASSERT_FALSE(timed_out);
    if (signalled) {
      EXPECT_EQ(result.signal, SIGTERM);
      EXPECT_EQ(site.Read("mail/joe"), "");
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.out;
      EXPECT_NE(site.Read("mail/joe").find("\nbody line\n\n"), std::string::npos) << site.Read("mail/joe");
    }
    EXPECT_FALSE(site.dir().Exists("mail/joe.lock")) << "the dotlock outlived the run";
  }
}

}  // namespace
}  // namespace pv::test
