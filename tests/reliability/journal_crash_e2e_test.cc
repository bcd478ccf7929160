// A crash at every system call of a delivery that keeps the journal: one
// message for two mailboxes (joe's, then ann's) is killed with SIGKILL at
// its N-th system call, for every N, and then handed over once more, as a
// mail server does after a deferral. After the retry each mailbox holds the
// message once; twice only where the kill fell after that mailbox's copy was
// whole and before the journal entry that records it was committed; never
// not at all.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "reliability/crash_support.h"
#include "reliability/syscall_killer.h"

namespace pv::test {
namespace {

const char kConfig[] = "USERS = joe ann\nLOCALS = localhost\nJOURNAL = YES\n";
const char kRules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = joe ann\n";
const char kMessage[] = "From: carol@remote.test\r\nTo: joe@localhost\r\nMessage-ID: <k@remote.test>\r\n"
                        "Subject: once\r\n\r\nthe body\r\n";

int Copies(const std::string& bytes) {
  int n = 0;
  for (size_t at = bytes.find("Subject: once"); at != std::string::npos; at = bytes.find("Subject: once", at + 1)) {
    ++n;
  }
  return n;
}

ProcessSpec Delivery(Site& site) {
  ProcessSpec spec;
  spec.args = {"Main", site.WriteMessage("m.msg", kMessage)};
  spec.env = site.env();
  spec.cwd = site.root();
  return spec;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The kill points between a mailbox's copy and its journal entry: after
// the last write of the message into the file (from there a kill leaves the
// copy whole: its sync and the removal of its tail record only make it
// last), up to the end of the journal transaction that follows (its writes
// of the journal's log and the lock calls around them; a kill anywhere
// before the last of them leaves the entry uncommitted).
struct Window {
  long copy = 0;   // the last write of the message into the mailbox
  long entry = 0;  // the last system call of the transaction that records it
  bool Holds(long n) const { return n > copy && n <= entry; }
};

bool Writes(const SeenCall& call) {
  return call.number == SYS_write || call.number == SYS_pwrite64 || call.number == SYS_writev;
}

Window WindowOf(const std::vector<SeenCall>& calls, const std::string& mailbox) {
  Window w;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (Writes(calls[i]) && EndsWith(calls[i].file, "/mail/" + mailbox)) w.copy = static_cast<long>(i) + 1;
  }
  const std::string log = "/postvane-journal/journal.sqlite-wal";
  size_t i = static_cast<size_t>(w.copy);
  while (w.copy != 0 && i < calls.size() && !(Writes(calls[i]) && EndsWith(calls[i].file, log))) ++i;
  while (i < calls.size() && ((Writes(calls[i]) && EndsWith(calls[i].file, log)) || calls[i].number == SYS_fcntl)) {
    w.entry = static_cast<long>(++i);
  }
  return w;
}

TEST(JournalCrashE2e, AKillAtEverySystemCallAndOneRetryLeaveEachMailboxWithTheMessageOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own start-up adds thousands of system calls";
#endif
  Site counting(kConfig);
  counting.WriteRules(kRules);
  std::vector<SeenCall> calls;
  const KilledRun whole = RunKilledAt(Delivery(counting), 0, "/dev/null", &calls);
  ASSERT_EQ(whole.exit_code, 0);
  const Window joe = WindowOf(calls, "joe");
  const Window ann = WindowOf(calls, "ann");
  ASSERT_NE(joe.entry, 0) << "no sync of joe's mailbox followed by a journal entry";
  ASSERT_NE(ann.entry, 0) << "no sync of ann's mailbox followed by a journal entry";
  ASSERT_LT(joe.entry, ann.copy) << "joe's entry is written before ann's delivery";
  std::printf("[ crash    ] %ld system calls; joe's window %ld..%ld, ann's %ld..%ld\n", whole.syscalls,
              joe.copy + 1, joe.entry, ann.copy + 1, ann.entry);

  std::vector<long> twice_joe, twice_ann;
  std::mutex mutex;
  const std::vector<std::string> failures = ForEveryN(whole.syscalls, [&](long n) -> std::string {
    Site site(kConfig);
    site.WriteRules(kRules);
    const KilledRun cut = RunKilledAt(Delivery(site), n);
    if (!cut.killed && cut.exit_code != 0) return "ended by itself with exit code " + std::to_string(cut.exit_code);
    const ProcessResult retry = site.Run(Delivery(site).args);
    if (retry.exit_code != 0) return "the retry ended with exit code " + std::to_string(retry.exit_code);
    const int j = Copies(site.Read("mail/joe"));
    const int a = Copies(site.Read("mail/ann"));
    std::string why;
    if (j != 1 && !(j == 2 && joe.Holds(n))) why += "joe's mailbox holds it " + std::to_string(j) + " times; ";
    if (a != 1 && !(a == 2 && ann.Holds(n))) why += "ann's mailbox holds it " + std::to_string(a) + " times; ";
    std::lock_guard<std::mutex> hold(mutex);
    if (j == 2) twice_joe.push_back(n);
    if (a == 2) twice_ann.push_back(n);
    return why;
  });
  std::string text;
  for (const std::string& line : failures) text += "\n  " + line;
  EXPECT_TRUE(failures.empty()) << "cut off at system call" << text;
  // The window is where a kill must leave a second copy: the test sees it.
  EXPECT_FALSE(twice_joe.empty()) << "no kill between joe's sync and entry left a second copy";
  EXPECT_FALSE(twice_ann.empty()) << "no kill between ann's sync and entry left a second copy";
  std::printf("[ crash    ] twice in joe's mailbox after %zu kill points, in ann's after %zu\n", twice_joe.size(),
              twice_ann.size());
}

}  // namespace
}  // namespace pv::test
