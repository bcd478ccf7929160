// The capture of standard input is put on the disk only when the run keeps
// it: a run that delivers makes no file in SPOOLDIR (the capture is held in
// memory, and no lock file is needed) and syncs the mailbox alone; a run
// that ends with a fatal error leaves the capture, written out and synced,
// under its name. A capture too large to hold goes through a file that is
// synced only when kept. The capture is routed without a read of SPOOLDIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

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

const char kSyncCalls[] = "fsync,fdatasync,sync_file_range,openat,creat";

#define SKIP_WITHOUT_STRACE()                                           \
  do {                                                                  \
    if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is not installed"); \
  } while (0)

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(CaptureSyncE2e, DeliveredRunSyncsTheMailboxAndNotTheCapture) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, kMessage, kSyncCalls);
  ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;
  const std::string spool = RealPath(site.SpoolDir());
  const std::string mail = RealPath(site.MailDir());
  // No file is made (or opened) in SPOOLDIR for the delivery.
  EXPECT_EQ(Joined(trace.InDirectory("openat", spool)) + Joined(trace.InDirectory("creat", spool)), "");
  EXPECT_EQ(trace.InDirectory("fsync", mail).size() + trace.InDirectory("fdatasync", mail).size(), 1u)
      << Joined(trace.calls);
  EXPECT_TRUE(site.Files("spool").empty());
  EXPECT_NE(site.Read("mail/joe").find(kMessage), std::string::npos);
}

TEST(CaptureSyncE2e, FatalErrorSyncsTheKeptCaptureAndItsDirectory) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\n");
  // The rule error ends the run after the capture was made.
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = NOSUCHACTION\nTARGET = joe\n");
  SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, kMessage, kSyncCalls);
  ASSERT_EQ(trace.result.exit_code, 3) << trace.result.out;
  // The capture, beside the run's lock file that records it as kept.
  const std::vector<std::string> kept = {KeptCapture(site)};
  EXPECT_EQ(site.Read("spool/" + kept[0]), kMessage);
  const std::string spool = RealPath(site.SpoolDir());
  std::vector<std::string> synced = trace.InDirectory("fsync", spool);
  ASSERT_EQ(synced.size(), 1u) << Joined(trace.calls);
  EXPECT_NE(synced[0].find(spool + "/" + kept[0] + ">"), std::string::npos) << synced[0];
  EXPECT_EQ(trace.OnDirectory("fsync", spool).size(), 1u) << Joined(trace.calls);
}

// Too large to be held in memory: the capture is a file in SPOOLDIR, not
// synced when the run delivers, and gone after it.
TEST(CaptureSyncE2e, ALargeCaptureGoesThroughAnUnsyncedFile) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  const std::string large = LargeMessage((1u << 20) + 4096);
  SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, large, kSyncCalls);
  ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;
  const std::string spool = RealPath(site.SpoolDir());
  ASSERT_FALSE(trace.InDirectory("openat", spool).empty()) << "no capture file was made";
  EXPECT_EQ(Joined(trace.InDirectory("fsync", spool)) + Joined(trace.InDirectory("fdatasync", spool)), "");
  EXPECT_TRUE(site.Files("spool").empty());
  EXPECT_NE(site.Read("mail/joe").find(large), std::string::npos);
}

// The capture is routed by its name: SPOOLDIR, which may hold many kept
// captures, is not read for it.
TEST(CaptureSyncE2e, RoutingTheCaptureReadsNoDirectory) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().Write("spool/12345", "a capture kept by an earlier run\r\n");
  site.dir().Write("mail/joe", "");
  SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, kMessage, "getdents64");
  ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;
  EXPECT_EQ(Joined(trace.OnDirectory("getdents64", RealPath(site.SpoolDir()))), "");
  EXPECT_NE(site.Read("mail/joe").find(kMessage), std::string::npos);
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{"12345"});
}

}  // namespace
}  // namespace pv::test

namespace pv::test {
namespace {

// A capture too large to hold, through a pipe, kept because SIGTERM ends the
// run while it waits for the mailbox: it is synced, and SPOOLDIR with it,
// before the run ends, as after a fatal error.
TEST(CaptureSyncE2e, ACaptureKeptAfterSigtermIsSyncedWithItsDirectory) {
  SKIP_WITHOUT_STRACE();
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().Write("mail/joe", "");
  HeldFile held(site.MailDir() + "joe");
  ASSERT_TRUE(held.held());
  const std::string large = LargeMessage((1u << 20) + 4096);
  const std::string input = site.dir().At("input.msg");
  site.dir().Write("input.msg", large);
  ProcessSpec spec;
  spec.binary = StracePath();
  spec.args = {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", site.dir().At("trace"), POSTVANE_BINARY,
               "-t", "joe@localhost", "Main"};
  spec.env = site.env();
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak check cannot run under a tracer
  spec.cwd = site.root();
  BackgroundRun run(spec, input, Input::kPipe);
  ASSERT_TRUE(run.started());
  // The run's lock file names its process; the capture is whole once the
  // run waits for the mailbox.
  std::string pid;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::string capture;
    for (const std::string& name : site.Files("spool")) {
      if (IsRunLock(name)) pid = name.substr(4, name.find('-', 4) - 4);
      else capture = name;
    }
    if (!pid.empty() && !capture.empty() && site.Read("spool/" + capture).size() == large.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(pid.empty()) << "the run made no lock file";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
  bool timed_out = false;
  run.Wait(std::chrono::seconds(60), &timed_out);
  ASSERT_FALSE(timed_out);
  const std::string capture = KeptCapture(site);
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(site.Read("spool/" + capture), large);
  const std::string spool = RealPath(site.SpoolDir());
  const std::string trace = site.Read("trace");
  EXPECT_NE(trace.find("<" + spool + "/" + capture + ">) = 0"), std::string::npos) << trace;
  EXPECT_NE(trace.find("<" + spool + ">) = 0"), std::string::npos) << trace;
}

// A large message that standard input's regular file holds is read where it
// lies: no capture file is made, and the mailbox gets its bytes. When the run
// keeps it (a fatal error, SIGTERM while it waits for the mailbox), it is
// copied out whole under the capture's name.
TEST(CaptureSyncE2e, ALargeMessageInAFileOnStandardInputIsReadWhereItLies) {
  SKIP_WITHOUT_STRACE();
  const std::string large = LargeMessage((1u << 20) + 4096);
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().Write("input.msg", large);
  ProcessSpec spec;
  spec.binary = StracePath();
  spec.args = {"-f", "-qq", "-e", "trace=openat,creat", "-o", site.dir().At("trace"), POSTVANE_BINARY,
               "-t", "joe@localhost", "Main"};
  spec.env = site.env();
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak check cannot run under a tracer
  spec.cwd = site.root();
  BackgroundRun run(spec, site.dir().At("input.msg"), Input::kFile);
  bool timed_out = false;
  EXPECT_EQ(run.Wait(std::chrono::seconds(60), &timed_out).exit_code, 0);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(site.Read("trace").find(RealPath(site.SpoolDir())), std::string::npos) << site.Read("trace");
  EXPECT_NE(site.Read("mail/joe").find(large), std::string::npos);
  EXPECT_TRUE(site.Files("spool").empty());
}

TEST(CaptureSyncE2e, ALargeMessageReadWhereItLiesIsCopiedOutWhenKept) {
  const std::string large = LargeMessage((1u << 20) + 4096);
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "SIGTERM while waiting for the mailbox" : "a fatal error");
    Site site("USERS = joe\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nACTION = ") + (signalled ? "POP3" : "NOSUCHACTION") +
                    "\nTARGET = joe\n");
    site.dir().Write("mail/joe", "");
    HeldFile held(site.MailDir() + "joe");
    ASSERT_TRUE(held.held());
    site.dir().Write("input.msg", large);
    ProcessSpec spec;
    spec.args = {"-t", "joe@localhost", "Main"};
    spec.env = site.env();
    spec.cwd = site.root();
    BackgroundRun run(spec, site.dir().At("input.msg"), Input::kFile);
    if (signalled) {
      ASSERT_TRUE(run.WaitUntilIn(72)) << "the run never reached the mailbox";
      EXPECT_TRUE(site.Files("spool").empty()) << "a capture file while the message lies in its own";
      run.Signal(SIGTERM);
    }
    bool timed_out = false;
    const ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
    ASSERT_FALSE(timed_out);
    if (signalled) {
      EXPECT_EQ(result.signal, SIGTERM);
    } else {
      EXPECT_EQ(result.exit_code, 3) << result.out;
    }
    const std::string capture = KeptCapture(site);
    ASSERT_FALSE(capture.empty());
    EXPECT_TRUE(site.Read("spool/" + capture) == large) << "the kept capture is not the message";
  }
}

}  // namespace
}  // namespace pv::test
