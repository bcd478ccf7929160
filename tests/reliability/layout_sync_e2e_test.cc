// The order of the system calls that make a delivery into the Linux layouts
// last, as strace records them: a Maildir message is synced before it is
// moved into new/, and new/ after it; an mbox append is synced before its
// dotlock goes, and the dotlock is taken before the mailbox is opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/site.h"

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
  spec.args = {"strace", "-f", "-qq", "-o", site.dir().At("trace"),
               "-e", "trace=openat,fsync,fdatasync,rename,renameat2,link,linkat,unlink,close",
               POSTVANE_BINARY};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = site.env();
  const char* path = std::getenv("PATH");
  spec.env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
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

// The index of the first call at or after `from` that matches; calls.size()
// when none does.
size_t Find(const std::vector<std::string>& calls, const std::regex& pattern, size_t from = 0) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (std::regex_search(calls[i], pattern)) return i;
  }
  return calls.size();
}

// The descriptor a matching openat returned, as text.
std::string Descriptor(const std::string& call) { return call.substr(call.rfind("= ") + 2); }

bool StraceMissing() { return std::system("strace -V >/dev/null 2>&1") != 0; }

#define SKIP_WITHOUT_STRACE()                                                        \
  if (StraceMissing()) {                                                             \
    if (std::getenv("POSTVANE_REQUIRE_FAULTS") != nullptr) FAIL() << "strace is missing"; \
    GTEST_SKIP() << "strace is missing";                                             \
  }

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

  const size_t created = Find(calls, std::regex(R"(^openat\(.*/mail/joe/tmp/\.pv-[^"]*", [^)]*O_CREAT\|O_EXCL.*= \d+$)"));
  ASSERT_LT(created, calls.size()) << all;
  const std::string fd = Descriptor(calls[created]);
  const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + fd + "\\)"), created);
  const size_t moved = Find(calls, std::regex(R"(^(renameat2|rename|linkat|link)\(.*/tmp/\.pv-.*/new/[^"]*,S=\d+")"), created);
  const size_t opened_new = Find(calls, std::regex(R"(^openat\(.*/mail/joe/new/?", .*O_DIRECTORY.*= \d+$)"), moved);
  ASSERT_LT(opened_new, calls.size()) << all;
  const size_t new_synced =
      Find(calls, std::regex("^fsync\\(" + Descriptor(calls[opened_new]) + "\\)"), opened_new);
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

  const size_t locked = Find(calls, std::regex(R"(^openat\(.*/mail/joe\.lock", [^)]*O_CREAT\|O_EXCL.*= \d+$)"));
  const size_t opened = Find(calls, std::regex(R"(^openat\(.*/mail/joe", O_WRONLY.*= \d+$)"));
  ASSERT_LT(locked, calls.size()) << all;
  ASSERT_LT(opened, calls.size()) << all;
  EXPECT_LT(locked, opened) << "the mailbox was opened before its dotlock was taken\n" << all;
  const size_t synced = Find(calls, std::regex("^f(data)?sync\\(" + Descriptor(calls[opened]) + "\\)"), opened);
  const size_t unlocked = Find(calls, std::regex(R"(^unlink\(.*/mail/joe\.lock"\))"), opened);
  EXPECT_LT(synced, unlocked) << "the dotlock went before the append was on the disk\n" << all;
  EXPECT_LT(unlocked, calls.size()) << all;
}

}  // namespace
}  // namespace pv::test
