// What one delivery from standard input asks of the system besides the
// delivery itself: no zone file where TZ says all there is to know, the log
// appended to without a move to its end and its mutex let go by the close,
// each configuration file read in one call, the mailbox's kind and identity
// taken from its opening, SPOOLDIR looked at once, the tail record's name
// made from the name the mailbox was opened by and the record checked as its
// opening saw it. The stored bytes and the log line stay as they are.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/process_runner.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body\r\n";

// The log line's date and time, and the envelope line's, for moment t in a
// zone offset_seconds east of UTC.
struct Stamps {
  std::string log;
  std::string envelope;
};

Stamps StampsAt(time_t t, int offset_seconds) {
  const time_t shifted = t + offset_seconds;
  struct tm tm = {};
  gmtime_r(&shifted, &tm);
  char log[32];
  strftime(log, sizeof log, "%d/%m/%Y %H:%M:%S", &tm);
  char envelope[64];
  strftime(envelope, sizeof envelope, "From Postvane %a %b %d %H:%M:%S %Y\r\n", &tm);
  return {log, envelope};
}

// How many lines of the trace are calls named `call` whose arguments show
// `fragment` (strace -y puts the path behind a descriptor).
int CountCalls(const SystemCallTrace& trace, const std::string& call, const std::string& fragment,
               const std::string& also = "") {
  int n = 0;
  for (const std::string& line : trace.calls) {
    if (line.rfind(call + "(", 0) == 0 && line.find(fragment) != std::string::npos &&
        line.find(also) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(StartUpCallsE2e, OneDeliveryFromStandardInputAsksOnlyWhatItNeeds) {
  if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is missing");
  struct Case {
    const char* tz;
    int offset_seconds;
  } cases[] = {{"UTC", 0}, {"XYZ-3", 3 * 3600}, {"<+0530>-5:30", 5 * 3600 + 30 * 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    site.env()["TZ"] = c.tz;
    // A site that has delivered before: the log's mutex exists.
    ASSERT_EQ(site.Run({"-t", "joe@localhost", "Main"}, kMessage).exit_code, 0);
    site.dir().Write("mail/joe", "");
    site.dir().Write("postvane.log", "");

    const time_t before = time(nullptr);
    SystemCallTrace trace = TraceRun(site, {"-t", "joe@localhost", "Main"}, kMessage,
                                     "openat,open,newfstatat,stat,lstat,fstat,read,lseek,fcntl,geteuid");
    const time_t after = time(nullptr);
    ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;

    // The bytes: one message in the mailbox, one line in the log, each
    // stamped with the zone's time of the run.
    const std::string box = site.Read("mail/joe");
    const std::string log = site.Read("postvane.log");
    bool box_stamped = false;
    bool log_stamped = false;
    for (time_t t = before; t <= after; ++t) {
      const Stamps s = StampsAt(t, c.offset_seconds);
      box_stamped = box_stamped || box == s.envelope + kMessage;
      log_stamped = log_stamped ||
                    log == s.log + " Cfg=Main From=carol@remote.test To=joe@localhost Size=73 Stat=Ok\r\n";
    }
    EXPECT_TRUE(box_stamped) << box;
    EXPECT_TRUE(log_stamped) << log;

    std::string all;
    for (const std::string& line : trace.calls) all += line + "\n";
    // No zone file read: TZ names UTC, or a fixed offset that no zone file
    // is named after (one lookup says so).
    EXPECT_EQ(CountCalls(trace, "openat", "zoneinfo") + CountCalls(trace, "open", "zoneinfo"), 0) << all;
    EXPECT_EQ(all.find("localtime"), std::string::npos) << all;
    EXPECT_EQ(CountCalls(trace, "newfstatat", "zoneinfo", "ENOENT"), c.offset_seconds == 0 ? 0 : 1) << all;
    EXPECT_EQ(CountCalls(trace, "newfstatat", "zoneinfo"), CountCalls(trace, "newfstatat", "zoneinfo", "ENOENT"));
    // The log is opened for appending: no move to its end; the close lets
    // the mutex go.
    const std::string log_path = RealPath(site.dir().At("postvane.log"));
    EXPECT_EQ(CountCalls(trace, "lseek", log_path), 0) << all;
    EXPECT_EQ(CountCalls(trace, "fcntl", "SEM32/POSTVANE/LOG", "F_UNLCK"), 0) << all;
    // Each configuration file is read in one call: its size at the opening
    // says the first short read reached its end.
    EXPECT_EQ(CountCalls(trace, "read", RealPath(site.dir().At("etc/POSTVANE.CFG"))), 1) << all;
    EXPECT_EQ(CountCalls(trace, "read", RealPath(site.dir().At("etc/POSTVAN2.CFG"))), 1) << all;
    // The mailbox: looked at by its opening, then for its owner and size
    // under the lock, and for its size before the sync.
    const std::string box_path = RealPath(site.dir().At("mail/joe"));
    EXPECT_LE(CountCalls(trace, "newfstatat", box_path + ">, \"\""), 3) << all;
    // Its name is not looked up again: the tail record's name is made from
    // the name it was opened by, and the log names no stored path here.
    EXPECT_EQ(CountCalls(trace, "newfstatat", "\"" + box_path + "\""), 0) << all;
    // The tail record is looked at before its opening (never opened when it
    // is no regular file), then trusted as its opening saw it.
    const std::string record_path = RealPath(site.dir().At("mail")) + "/.joe.pv-tail";
    EXPECT_EQ(CountCalls(trace, "newfstatat", record_path + ">, \"\""), 1) << all;
    // Files owned by root or by the mailbox's owner need no question who
    // this process is.
    EXPECT_EQ(CountCalls(trace, "geteuid", ""), 0) << all;
    // SPOOLDIR is looked at once, however many steps ask whether it is a
    // directory.
    const std::string spool = RealPath(site.dir().At("spool"));
    EXPECT_EQ(CountCalls(trace, "newfstatat", "\"" + spool), 1) << all;
    // The directory above MAILDIR is never looked up by its name.
    const std::string root = RealPath(site.root());
    const std::string root_path = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    EXPECT_EQ(CountCalls(trace, "newfstatat", "\"" + root_path + "\","), 0) << all;
  }
}

// A message that standard input's regular file holds (as some mail servers
// hand it over) is read in one call: its size said where it ends.
TEST(StartUpCallsE2e, AMessageInARegularFileOnStandardInputIsReadInOneCall) {
  if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is missing");
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  const std::string message = site.WriteMessage("a.msg", kMessage);
  const std::string out = site.dir().At("strace.out");
  ProcessSpec spec;
  spec.binary = "/bin/sh";
  spec.args = {"-c", "exec \"$0\" -f -qq -y -e trace=read -o \"$1\" \"$2\" -t joe@localhost Main < \"$3\"",
               StracePath(), out, POSTVANE_BINARY, message};
  spec.env = site.env();
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
  spec.cwd = site.root();
  ProcessResult result = RunProcess(spec);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string box = site.Read("mail/joe");
  EXPECT_EQ(box.substr(box.find("\r\n") + 2), kMessage);
  const std::string trace = site.dir().Read("strace.out");
  int reads = 0;
  for (size_t at = trace.find("read(0<"); at != std::string::npos; at = trace.find("read(0<", at + 1)) ++reads;
  EXPECT_EQ(reads, 1) << trace;
}

}  // namespace
}  // namespace pv::test
