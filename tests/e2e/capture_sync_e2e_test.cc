// The capture of standard input is put on the disk only when the run keeps
// it: a run that delivers makes no file in SPOOLDIR (the capture is held in
// memory, and no lock file is needed) and syncs the mailbox alone; a run
// that ends with a fatal error leaves the capture, written out and synced,
// under its name. A capture too large to hold goes through a file that is
// synced only when kept. The capture is routed without a read of SPOOLDIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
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

// Too large to be held in memory, and through a pipe: the capture is a file
// in SPOOLDIR without a name, written once as it is read and never synced
// when the run delivers; no name is made for it, so nothing is left. A run
// that keeps it (a fatal error) syncs it whole first and only then gives it
// its name, and syncs SPOOLDIR after that.
TEST(CaptureSyncE2e, ALargeCaptureFromAPipeHasNoNameUntilTheRunKeepsIt) {
  SKIP_WITHOUT_STRACE();
  const std::string large = LargeMessage((1u << 20) + 4096);
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "kept by a fatal error" : "delivered");
    Site site("USERS = joe\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nACTION = ") + (fatal ? "NOSUCHACTION" : "POP3") +
                    "\nTARGET = joe\n");
    SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, large,
                                     "fsync,fdatasync,sync_file_range,openat,creat,link,linkat,rename,renameat2");
    ASSERT_EQ(trace.result.exit_code, fatal ? 3 : 0) << trace.result.out;
    const std::string spool = RealPath(site.SpoolDir());
    size_t unnamed = SIZE_MAX, synced = SIZE_MAX, named = SIZE_MAX, directory_synced = SIZE_MAX;
    for (size_t k = 0; k < trace.calls.size(); ++k) {
      const std::string& line = trace.calls[k];
      if (line.find("O_TMPFILE") != std::string::npos && line.find("<" + spool + ">") != std::string::npos) {
        unnamed = k;
      }
      // The file without a name shows as "<spool>/#<inode> (deleted)".
      if (line.rfind("fsync(", 0) == 0 && line.find(spool + "/#") != std::string::npos) synced = k;
      if (line.rfind("linkat(", 0) == 0 && line.find("/proc/self/fd/") != std::string::npos) named = k;
      if (line.rfind("fsync(", 0) == 0 && line.find("<" + spool + ">)") != std::string::npos) directory_synced = k;
      // No name is ever made for it in SPOOLDIR otherwise (the lock file of
      // a run that keeps it aside).
      if (line.find(spool + "/") != std::string::npos && line.find(".lock") == std::string::npos) {
        EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
      }
    }
    ASSERT_NE(unnamed, SIZE_MAX) << Joined(trace.calls);
    if (!fatal) {
      EXPECT_EQ(Joined(trace.InDirectory("fsync", spool)) + Joined(trace.InDirectory("fdatasync", spool)), "");
      EXPECT_EQ(named, SIZE_MAX);
      EXPECT_TRUE(site.Files("spool").empty());
      EXPECT_NE(site.Read("mail/joe").find(large), std::string::npos);
      continue;
    }
    EXPECT_LT(unnamed, synced);
    EXPECT_LT(synced, named) << "named before it was synced\n" << Joined(trace.calls);
    EXPECT_LT(named, directory_synced) << Joined(trace.calls);
    ASSERT_NE(directory_synced, SIZE_MAX);
    EXPECT_EQ(site.Read("spool/" + KeptCapture(site)), large);
  }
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
  spec.args = {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,openat,linkat", "-o", site.dir().At("trace"),
               POSTVANE_BINARY, "-t", "joe@localhost", "Main"};
  spec.env = site.env();
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak check cannot run under a tracer
  spec.cwd = site.root();
  BackgroundRun run(spec, input, Input::kPipe);
  ASSERT_TRUE(run.started());
  // The capture is whole once the run opens the mailbox (and waits there);
  // the trace's line of that open names the run's process. Until then the
  // capture has no name in SPOOLDIR.
  std::string pid;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid.empty() && std::chrono::steady_clock::now() < give_up) {
    std::istringstream lines(site.dir().Exists("trace") ? site.Read("trace") : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.find("openat(") != std::string::npos && line.find("mail/joe\"") != std::string::npos) {
        pid = line.substr(0, line.find(' '));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(pid.empty()) << "the run never opened the mailbox";
  EXPECT_EQ(site.VisibleFiles("spool"), std::vector<std::string>{});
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
  // Written once: into the file without a name, which the signal linked to
  // the capture's name.
  EXPECT_NE(trace.find("O_TMPFILE"), std::string::npos) << trace;
  EXPECT_NE(trace.find("linkat("), std::string::npos) << trace;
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
