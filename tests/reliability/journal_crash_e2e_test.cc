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

bool Writes(const SeenCall& call) {
  return call.number == SYS_write || call.number == SYS_pwrite64 || call.number == SYS_writev;
}

bool WritesTo(const SeenCall& call, const std::string& end) { return Writes(call) && EndsWith(call.file, end); }

int WritesInto(const std::vector<SeenCall>& calls, const std::string& mailbox) {
  int n = 0;
  for (const SeenCall& call : calls) n += WritesTo(call, "/mail/" + mailbox) ? 1 : 0;
  return n;
}

const char kLog[] = "/postvane-journal/journal.sqlite-wal";

// How many writes of the journal's log record a mailbox's copy in a whole
// run: the writes of the log that follow the last of the `writes` writes of
// the message into the mailbox, one after another (the frames of the
// transaction, the last of which marks it committed).
int LogWritesOfEntry(const std::vector<SeenCall>& calls, const std::string& mailbox, int writes) {
  int seen = 0;
  size_t i = 0;
  while (i < calls.size() && seen < writes) seen += WritesTo(calls[i++], "/mail/" + mailbox) ? 1 : 0;
  while (i < calls.size() && !WritesTo(calls[i], kLog)) ++i;
  int n = 0;
  for (; i < calls.size() && WritesTo(calls[i], kLog); ++i) ++n;
  return n;
}

// Whether a run killed at the entry of its last call in `calls` (the calls
// before it took effect) was killed between a mailbox's copy and its
// journal entry: after the last of the `writes` writes of the message into
// the mailbox (from there a kill leaves the copy whole: its length is in
// the tail record before the first byte, so the next writer keeps it), and
// before the last of the `log_writes` writes of the journal's log that
// record it took effect (that write completes the transaction's commit
// frame; from there the entry is committed, whatever the lock calls after
// it). Judged on the killed run's own calls: one run in sixteen expires old
// entries when it opens the journal, which adds a few lock calls before
// the deliveries, so the numbers of two runs' calls differ.
bool BetweenCopyAndEntry(const std::vector<SeenCall>& calls, const std::string& mailbox, int writes,
                         int log_writes) {
  const size_t executed = calls.empty() ? 0 : calls.size() - 1;
  int seen = 0;
  size_t i = 0;
  while (i < executed && seen < writes) seen += WritesTo(calls[i++], "/mail/" + mailbox) ? 1 : 0;
  if (seen < writes) return false;
  int logged = 0;
  while (i < executed && logged < log_writes) logged += WritesTo(calls[i++], kLog) ? 1 : 0;
  return logged < log_writes;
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
  const int joe_writes = WritesInto(calls, "joe");
  const int ann_writes = WritesInto(calls, "ann");
  ASSERT_GT(joe_writes, 0);
  ASSERT_GT(ann_writes, 0);
  const int joe_log_writes = LogWritesOfEntry(calls, "joe", joe_writes);
  const int ann_log_writes = LogWritesOfEntry(calls, "ann", ann_writes);
  ASSERT_GT(joe_log_writes, 0) << "no journal entry after joe's copy";
  ASSERT_GT(ann_log_writes, 0) << "no journal entry after ann's copy";
  long joe_window = 0, ann_window = 0;
  for (size_t n = 1; n <= calls.size(); ++n) {
    const std::vector<SeenCall> before(calls.begin(), calls.begin() + static_cast<long>(n));
    joe_window += BetweenCopyAndEntry(before, "joe", joe_writes, joe_log_writes) ? 1 : 0;
    ann_window += BetweenCopyAndEntry(before, "ann", ann_writes, ann_log_writes) ? 1 : 0;
  }
  ASSERT_GT(joe_window, 0) << "no journal entry after joe's copy";
  ASSERT_GT(ann_window, 0) << "no journal entry after ann's copy";
  std::printf("[ crash    ] %ld system calls; %ld kill points between joe's copy and entry, %ld for ann's\n",
              whole.syscalls, joe_window, ann_window);

  std::vector<long> twice_joe, twice_ann;
  std::mutex mutex;
  const std::vector<std::string> failures = ForEveryN(whole.syscalls, [&](long n) -> std::string {
    Site site(kConfig);
    site.WriteRules(kRules);
    std::vector<SeenCall> cut_calls;
    const KilledRun cut = RunKilledAt(Delivery(site), n, "/dev/null", &cut_calls);
    if (!cut.killed && cut.exit_code != 0) return "ended by itself with exit code " + std::to_string(cut.exit_code);
    const ProcessResult retry = site.Run(Delivery(site).args);
    if (retry.exit_code != 0) return "the retry ended with exit code " + std::to_string(retry.exit_code);
    const int j = Copies(site.Read("mail/joe"));
    const int a = Copies(site.Read("mail/ann"));
    std::string why;
    const bool joe_between = cut.killed && BetweenCopyAndEntry(cut_calls, "joe", joe_writes, joe_log_writes);
    const bool ann_between = cut.killed && BetweenCopyAndEntry(cut_calls, "ann", ann_writes, ann_log_writes);
    if (j != 1 && !(j == 2 && joe_between)) why += "joe's mailbox holds it " + std::to_string(j) + " times; ";
    if (a != 1 && !(a == 2 && ann_between)) why += "ann's mailbox holds it " + std::to_string(a) + " times; ";
    // A kill inside a commit or a fold leaves a log whose last frames are
    // not whole: the retry reads up to them and uses the journal, with what
    // was committed before.
    const std::string log = site.LogTexts();
    if (log.find("Journal: not used") != std::string::npos) why += "the retry could not use the journal: " + log;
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
