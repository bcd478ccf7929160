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
#include "reliability/syscall_killer.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

// The system calls of one run of the binary in the site, one per line
// (without the process ids); empty when strace cannot be run.
// `traced`: the calls strace records; `before_exec`: for the child before
// strace starts (a seccomp filter that the run inherits).
std::vector<std::string> Traced(
    Site& site, const std::vector<std::string>& args,
    const std::string& traced = "openat,fsync,fdatasync,rename,renameat2,link,linkat,unlink,unlinkat,close,pwrite64",
    void (*before_exec)() = nullptr) {
  ProcessSpec spec;
  spec.binary = "/usr/bin/env";
  spec.args = {"strace", "-f", "-qq", "-y", "-s", "100", "-o", site.dir().At("trace"), "-e", "trace=" + traced,
               POSTVANE_BINARY};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.before_exec = before_exec;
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
  const std::string message = site.WriteMessage("a.msg", kPlainMessage);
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
  const std::vector<std::string> calls = Traced(site, {"Main", site.WriteMessage("a.msg", kPlainMessage)});
  std::string all;
  for (const std::string& call : calls) all += call + "\n";

  // The lock appears with its text, moved or linked to its name without
  // replacing one (a link of a file without a name follows its /proc link).
  const size_t locked =
      Find(calls, std::regex("^(renameat2\\(.*" + In("/mail", "joe\\.lock") + "\", RENAME_NOREPLACE\\) = 0|linkat\\(.*" +
                             In("/mail", "joe\\.lock") + "\", (0|AT_SYMLINK_FOLLOW)\\) = 0)"));
  const size_t opened = Find(calls, std::regex("^openat\\(.*" + In("/mail", "joe") + R"(", O_WRONLY.*= \d+)"));
  ASSERT_LT(locked, calls.size()) << all;
  ASSERT_LT(opened, calls.size()) << all;
  EXPECT_LT(locked, opened) << "the mailbox was opened before its dotlock was taken\n" << all;
  const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + Descriptor(calls[opened]) + "[<)]"), opened);
  const size_t unlocked = Find(calls, std::regex("^unlink(at)?\\(.*" + In("/mail", "joe\\.lock") + "\""), opened);
  EXPECT_LT(synced, unlocked) << "the dotlock went before the append was on the disk\n" << all;
  EXPECT_LT(unlocked, calls.size()) << all;
}

// The dotlock appears with its text in one step, from a file without a name
// linked to the lock's name (so the run makes no run lock and no hidden
// file for it), or, where the file system makes no file without a name,
// from a hidden file of the run moved to it; neither stays behind.
TEST(MboxLockE2e, TheDotlockIsLinkedFromAFileWithoutANameOrMovedFromAHiddenOne) {
  SKIP_WITHOUT_STRACE();
  const struct {
    const char* what;
    void (*before_exec)();
    bool unnamed;
  } cases[] = {{"a file without a name", nullptr, true},
               {"a hidden file where there are none without names", &RefuseUnnamedFiles, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MBOX\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    site.dir().Write("mail/joe", "");
    const std::string message = site.WriteMessage("a.msg", kPlainMessage);
    // The record and the log exist: only the delivery's own calls.
    ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);
    const std::vector<std::string> calls =
        Traced(site, {"Main", message}, "openat,write,rename,renameat2,link,linkat,unlink,unlinkat", c.before_exec);
    std::string all;
    for (const std::string& call : calls) all += call + "\n";
    const size_t locked = Find(calls, std::regex("^(renameat2|linkat)\\(.*" + In("/mail", "joe\\.lock") + "\".*= 0$"));
    ASSERT_LT(locked, calls.size()) << all;
    if (c.unnamed) {
      const size_t made = Find(calls, std::regex(R"(^openat\(\d+<[^>]*/mail>, "\.", [^)]*O_TMPFILE.*= \d+)"));
      ASSERT_LT(made, calls.size()) << all;
      const std::string fd = Descriptor(calls[made]);
      const size_t text = Find(calls, std::regex("^write\\(" + fd + "<[^>]*>(\\(deleted\\))?, \"\\d+:[^\"]*\\\\n\""), made);
      EXPECT_LT(text, locked) << "the lock got its name before its text\n" << all;
      EXPECT_TRUE(std::regex_search(calls[locked], std::regex("^linkat\\(AT_FDCWD[^,]*, \"/proc/self/fd/" + fd + "\"")))
          << all;
      EXPECT_EQ(Find(calls, std::regex(R"(^openat\(.*O_CREAT)")), calls.size())
          << "a file was made beside the lock and the mailbox\n" << all;
    } else {
      EXPECT_TRUE(std::regex_search(calls[locked], std::regex(In("/mail", "\\.pv-[^\"]*\\.tmp") + "\".*RENAME_NOREPLACE")))
          << all;
    }
    // No lock and no hidden file left (an idle tail record is not listed).
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>({"joe"})) << all;
    EXPECT_NE(site.Read("mail/joe").find("body line\n"), std::string::npos);
  }
}

// The tail record of an mbox append names the size after the append before
// its first byte when the whole entry is made in memory first, so that the
// mailbox alone is synced; a larger one, whose bytes go in before their end
// is known, has its final size written into the record and synced before
// the mailbox is.
TEST(LayoutSyncE2e, AnMboxRecordNamesTheFinalSizeBeforeTheMailboxIsSynced) {
  SKIP_WITHOUT_STRACE();
  const struct {
    const char* what;
    size_t body;
    bool known;
  } cases[] = {{"a message made whole in memory", 4096, true}, {"a message larger than a block", 300000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MBOX\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    site.dir().Write("mail/joe", "");
    std::string text = kPlainMessage;
    while (text.size() < c.body) text += "another body line of the message\r\n";
    const std::string message = site.WriteMessage("a.msg", text);
    ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);  // the record exists: only the append's calls
    const uint64_t before = site.Read("mail/joe").size();
    const std::vector<std::string> calls = Traced(site, {"Main", message}, "openat,write,pwrite64,fsync,fdatasync");
    std::string all;
    for (const std::string& call : calls) all += call + "\n";
    const uint64_t after = site.Read("mail/joe").size();
    const size_t opened = Find(calls, std::regex("^openat\\(.*" + In("/mail", "joe") + R"(", O_WRONLY.*= \d+)"));
    ASSERT_LT(opened, calls.size()) << all;
    const std::string box = Descriptor(calls[opened]);
    const size_t first = Find(calls, std::regex("^write\\(" + box + "<"), opened);
    const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + box + "<"), first);
    ASSERT_LT(synced, calls.size()) << all;
    // The record's writes: the last before the first byte, the last before
    // the mailbox's sync, and any sync of it.
    const std::regex record("^pwrite64\\((\\d+)<[^>]*" + In("/mail", "\\.joe\\.pv-tail") + ">, \"(\\d{20}) (\\S{20}) ");
    std::string begun, final_size, record_fd;
    size_t final_at = 0;
    for (size_t i = opened; i < synced; ++i) {
      std::smatch m;
      if (!std::regex_search(calls[i], m, record)) continue;
      record_fd = m[1];
      if (i < first) begun = m[4];
      final_size = m[4];
      final_at = i;
    }
    ASSERT_FALSE(record_fd.empty()) << all;
    char size_text[32];
    snprintf(size_text, sizeof size_text, "%020llu", static_cast<unsigned long long>(after));
    EXPECT_NE(before, after);
    EXPECT_EQ(final_size, size_text) << all;
    const size_t record_synced = Find(calls, std::regex("^f(data)?sync\\(" + record_fd + "<"), opened);
    if (c.known) {
      EXPECT_EQ(begun, size_text) << "the record did not name the size after before the first byte\n" << all;
      EXPECT_EQ(record_synced, calls.size()) << "a record that named the whole append was synced\n" << all;
    } else {
      EXPECT_EQ(begun, std::string(20, '-')) << all;
      EXPECT_LT(final_at, record_synced) << all;
      EXPECT_LT(record_synced, synced) << "the mailbox was synced before the record's final size\n" << all;
    }
  }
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
    const std::vector<std::string> calls = Traced(site, {"Main", site.WriteMessage("a.msg", kPlainMessage)});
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
    spec.args = {"Main", site.WriteMessage("a.msg", kPlainMessage)};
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
