/*
 * Tests what happens when a signal or a fault ends the program, mostly in forked children, since
 * the handler lets the process die. RunChild puts the path of trap.out in g_out, forks, installs
 * WriteReport as the callback and runs a body that raises or faults; the parent then gets the way
 * the child ended and the text it wrote. Blocking of signals and removal of temporary files are
 * tested the same way. ReportFor, SignalSafeAppend and CivilTime are also called directly in the
 * test process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"
#include "platform/scoped_env.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

// A fixed buffer, filled before the fork, so that the callback needs no allocation to find its
// file.
char g_out[4096];
// Lies in the unmapped page at address zero. Being volatile, it hides the value from the compiler,
// which must then emit a real access.
volatile uintptr_t g_bad_address = 16;

// Stands in for snprintf, which is not async-signal-safe. Digits come out lowest first and are
// copied backwards: 0x1A is collected as A, 1 and written as "1A ". The do loop runs at least
// once, so zero gives "0".
void AddHex(char* line, size_t* n, uint64_t value) {
  static const char kHex[] = "0123456789ABCDEF";
  char digits[16];
  int k = 0;
  do {
    digits[k++] = kHex[value & 0xF];
    value >>= 4;
  } while (value);
  while (k > 0) line[(*n)++] = digits[--k];
  line[(*n)++] = ' ';
}

// The callback the children install: one line with the report's fields,
// written with async-signal-safe code only.
void WriteReport(const TrapReport& r) {
  // Seven fields of at most 16 digits and a space, plus the newline, make 120 bytes at most.
  char line[256];
  size_t n = 0;
  AddHex(line, &n, r.exception);
  AddHex(line, &n, r.signal_number);
  // The address itself differs between builds and runs, so only its presence is written.
  AddHex(line, &n, r.address != 0);
  AddHex(line, &n, r.has_access);
  AddHex(line, &n, r.access_code);
  AddHex(line, &n, r.access_address);
  AddHex(line, &n, r.has_module);
  line[n++] = '\n';
  SignalSafeAppend(g_out, line, n);
}

struct ChildEnd {
  int signal = 0;      // 0: it exited
  int exit_code = -1;  // when it exited
  std::string out;
};

// Runs body in a child that installed the handler, with no temporary file
// remembered (whatever earlier tests of this process left); reports how it
// ended and what the callback wrote.
ChildEnd RunChild(const test::TempDir& dir, const std::function<void()>& body) {
  std::string out = dir.At("trap.out");
  // strncpy fills the rest with zeros, so nothing of a longer earlier path stays behind, and the
  // last byte is never written and remains zero.
  strncpy(g_out, out.c_str(), sizeof(g_out) - 1);
  pid_t child = fork();
  if (child == 0) {
    // The deliberate crashes should leave no core files.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    internal::ForgetAllTemporaryFiles();
    InstallTrapHandler(&WriteReport);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ChildEnd end;
  // Just one of the two fields is meaningful: a child killed by a signal has exit_code -1, one
  // that exited has signal 0.
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  end.out = dir.Read("trap.out");
  return end;
}

TEST(TrapHandlerTest, ReportsAndEndsAsTheSignalWould) {
  // Numbers in the lines are hexadecimal. The write fault at address 16 gives access code 1 and
  // address 10; the read fault at 16 + 16 = 32 gives code 0 and address 20.
  struct Case {
    const char* what;
    std::function<void()> body;
    int signal;
    const char* line;  // exception, signal, has address, has access, code, access address, has module
  } cases[] = {
      {"Ctrl+C", [] { raise(SIGINT); }, SIGINT, "C0010003 1 0 0 0 0 0 \n"},
      {"kill", [] { raise(SIGTERM); }, SIGTERM, "C0010003 3 0 0 0 0 0 \n"},
      {"hang-up", [] { raise(SIGHUP); }, SIGHUP, "C0010003 3 0 0 0 0 0 \n"},
      {"Ctrl+Break", [] { raise(SIGQUIT); }, SIGQUIT, "C0010003 4 0 0 0 0 0 \n"},
      {"kill from outside", [] { kill(getpid(), SIGTERM); }, SIGTERM, "C0010003 3 0 0 0 0 0 \n"},
      {"write fault", [] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }, SIGSEGV,
       "C0000005 0 1 1 1 10 1 \n"},
      {"read fault", [] { (void)*reinterpret_cast<volatile int*>(g_bad_address + 16); }, SIGSEGV,
       "C0000005 0 1 1 0 20 1 \n"},
      {"illegal instruction", [] { __builtin_trap(); }, SIGILL, "C000001C 0 1 0 0 0 1 \n"},
      {"raised SIGSEGV", [] { raise(SIGSEGV); }, SIGSEGV, "C0000005 0 1 1 0 0 1 \n"},
      {"raised SIGFPE", [] { raise(SIGFPE); }, SIGFPE, "C0000090 0 1 0 0 0 1 \n"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, because the callback appends and a shared trap.out would
    // collect the lines of earlier cases.
    test::TempDir dir;
    ChildEnd end = RunChild(dir, c.body);
    EXPECT_EQ(end.signal, c.signal) << c.what;
    EXPECT_EQ(end.out, c.line) << c.what;
  }
}

TEST(TrapHandlerTest, SignalBlockHoldsTerminationBackUntilReleased) {
  test::TempDir dir;
  std::string marker = dir.At("trap.out");
  ChildEnd end = RunChild(dir, [&] {
    {
      SignalBlock block;
      raise(SIGTERM);
      SignalSafeAppend(marker.c_str(), "finished\n", 9);
    }
    // Runs only if the pending SIGTERM were not delivered as the block ends; POSIX delivers it
    // before the call that unblocks it returns.
    SignalSafeAppend(marker.c_str(), "too late\n", 9);
  });
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_EQ(end.out, "finished\nC0010003 3 0 0 0 0 0 \n");
}

TEST(TrapHandlerTest, TerminationRemovesTheRememberedTemporaryFiles) {
  // Only the two terminations remove the remembered files; after a trap they stay.
  struct Case {
    const char* what;
    int signal;
    bool removed;
  } cases[] = {{"termination", SIGTERM, true}, {"Ctrl+C", SIGINT, true}, {"trap", SIGSEGV, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const char* name : {"temporary", "deleted", "kept", "plain"}) dir.Write(name, "x");
    ChildEnd end = RunChild(dir, [&] {
      RemoveOnTermination(dir.At("temporary"));
      // Deleted, and then made anew by someone else: no longer ours.
      RemoveOnTermination(dir.At("deleted"));
      // Deleting the file also drops its name from the remembered ones, so the new file under the
      // same name survives the termination.
      DeleteFile(dir.At("deleted"));
      test::WriteFile(dir.At("deleted"), "someone else's");
      RemoveOnTermination(dir.At("kept"));
      KeepOnTermination(dir.At("kept"));
      raise(c.signal);
    });
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(dir.Exists("temporary"), !c.removed);
    EXPECT_EQ(dir.Read("deleted"), "someone else's");
    EXPECT_TRUE(dir.Exists("kept"));
    EXPECT_TRUE(dir.Exists("plain"));
  }
}

TEST(TrapHandlerTest, AtMostThirtyTwoTemporaryFilesAreRemembered) {
  test::TempDir dir;
  ChildEnd end = RunChild(dir, [&] {
    // The bound in the loop stops it after 33 successes if there were no limit. Each failed step
    // has its own exit code, as a gtest failure in the child would not reach the parent.
    int taken = 0;
    while (taken <= 32 && RemoveOnTermination(dir.At("t" + std::to_string(taken)))) ++taken;
    if (taken != 32) _exit(1);
    if (RemoveOnTermination(dir.At("one too many"))) _exit(2);
    // Forgetting one name frees its slot for another. The slot is freed again before the long name
    // is tried, so that refusal can only come from the length.
    KeepOnTermination(dir.At("t0"));
    if (!RemoveOnTermination(dir.At("in a free slot"))) _exit(3);
    KeepOnTermination(dir.At("in a free slot"));
    if (RemoveOnTermination(dir.At(std::string(1100, 'n')))) _exit(4);  // too long a name
    _exit(0);
  });
  EXPECT_EQ(end.exit_code, 0);
}

TEST(TrapHandlerTest, NestedBlocksRestoreTheOuterMask) {
  sigset_t before, inside, after;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  {
    SignalBlock outer;
    {
      SignalBlock inner;
    }
    // The inner block has ended by now but the outer one has not: a block must put back the mask
    // it found, not simply unblock.
    sigprocmask(SIG_SETMASK, nullptr, &inside);
  }
  sigprocmask(SIG_SETMASK, nullptr, &after);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    EXPECT_TRUE(sigismember(&inside, s)) << s;
    EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
  }
  // On Linux a fault whose signal is blocked kills the process without calling the handler, so the
  // fault signals have to stay open.
  EXPECT_FALSE(sigismember(&inside, SIGSEGV));
}

TEST(ReportForTest, FloatingPointKinds) {
  siginfo_t info = {};
  info.si_code = FPE_INTDIV;
  EXPECT_EQ(internal::ReportFor(SIGFPE, &info, nullptr).exception, 0xC0000094u);
  info.si_code = FPE_FLTDIV;
  EXPECT_EQ(internal::ReportFor(SIGFPE, &info, nullptr).exception, 0xC0000090u);
  info.si_code = SEGV_MAPERR;
  info.si_addr = reinterpret_cast<void*>(0x1234);
  // A bus error is reported under the same exception number as a segmentation fault, with the
  // access address taken from si_addr.
  TrapReport bus = internal::ReportFor(SIGBUS, &info, nullptr);
  EXPECT_EQ(bus.exception, 0xC0000005u);
  EXPECT_TRUE(bus.has_access);
  EXPECT_EQ(bus.access_address, 0x1234u);
}

TEST(SignalSafeAppendTest, AppendsCreatesAndFindsTheNameIgnoringCase) {
  test::TempDir dir;
  EXPECT_TRUE(SignalSafeAppend(dir.At("new.log").c_str(), "a", 1));
  EXPECT_TRUE(SignalSafeAppend(dir.At("new.log").c_str(), "b", 1));
  EXPECT_EQ(dir.Read("new.log"), "ab");
  dir.Write("Postvane.Log", "old\n");
  // The text goes into the existing file under its existing spelling; no second file appears.
  EXPECT_TRUE(SignalSafeAppend(dir.At("POSTVANE.LOG").c_str(), "new\n", 4));
  EXPECT_EQ(dir.Read("Postvane.Log"), "old\nnew\n");
  EXPECT_FALSE(dir.Exists("POSTVANE.LOG"));
  EXPECT_FALSE(SignalSafeAppend(dir.At("nodir/x.log").c_str(), "a", 1));
  EXPECT_FALSE(SignalSafeAppend("", "a", 1));
}

TEST(CivilTimeTest, MatchesTheCLibrary) {
  // Chosen around the edges of the calendar: 951782400 and 951868799 are the first and last second
  // of 29 February 2000, 1709251199 and 1709251200 lie on either side of the end of 29 February
  // 2024, 4102444800 begins 2100, and the last falls on 31 December 1968.
  const int64_t moments[] = {0,          -1,         951782400,  951868799, 1709251199,
                             1709251200, 4102444800, 2147483647, -86400 * 366LL};
  const int32_t offsets[] = {0, 3 * 3600, -(5 * 3600 + 30 * 60)};
  for (int64_t t : moments) {
    for (int32_t offset : offsets) {
      // Shifting the moment by the offset lets gmtime_r produce the local fields without touching
      // the process's time zone.
      time_t shifted = static_cast<time_t>(t + offset);
      struct tm tm = {};
      ASSERT_NE(gmtime_r(&shifted, &tm), nullptr);
      DateTime d = internal::CivilTime(t, offset);
      EXPECT_EQ(d.year, tm.tm_year + 1900) << t << " " << offset;
      EXPECT_EQ(d.month, tm.tm_mon + 1) << t << " " << offset;
      EXPECT_EQ(d.day, tm.tm_mday) << t << " " << offset;
      EXPECT_EQ(d.hours, tm.tm_hour) << t << " " << offset;
      EXPECT_EQ(d.minutes, tm.tm_min) << t << " " << offset;
      EXPECT_EQ(d.seconds, tm.tm_sec) << t << " " << offset;
      EXPECT_EQ(d.weekday, tm.tm_wday) << t << " " << offset;
      EXPECT_EQ(d.utc_offset_minutes, offset / 60);
    }
  }
}

TEST(CivilTimeTest, SignalSafeTimeUsesTheZoneTakenAtInstall) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.Set("TZ", "XYZ-3");  // three hours east, no daylight saving
  ChildEnd end = RunChild(dir, [&] {
    // Changes only the child's copy of the environment.
    env.Set("TZ", "UTC0");  // a later change does not count
    DateTime d = SignalSafeLocalDateTime();
    time_t now = time(nullptr) + 3 * 3600;
    struct tm tm = {};
    gmtime_r(&now, &tm);
    // Compares seconds of the day, with 86400 added so that midnight does no harm: d at 23:59:59
    // and now at 00:00:00 give -86399, which becomes 1.
    long apart = (tm.tm_hour * 3600L + tm.tm_min * 60 + tm.tm_sec) - (d.hours * 3600L + d.minutes * 60 + d.seconds);
    bool same = d.utc_offset_minutes == 180 && (apart + 86400) % 86400 <= 2;
    _exit(same ? 0 : 1);
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace pv::os
