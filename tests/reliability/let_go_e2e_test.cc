// A POP3D or UUPC_EXT append lets the other writers have the mailbox once the
// message is in it whole, and syncs it after that, so that the syncs of
// writers one after another go to the disk together; its tail record goes
// idle only after the sync. An mbox append syncs while it holds the mailbox
// (its readers take the dotlock, which goes only after the sync). Seen from
// outside, in the order of the system calls.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

TEST(LetGoE2e, ASingleFileMailboxIsLetGoOfBeforeItsSyncAndItsRecordGoesIdleAfterIt) {
  if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is missing");
  struct Case {
    const char* layout;
    const char* box;
    bool lets_go;
  } cases[] = {{"POP3D", "joe", true}, {"UUPC_EXT", "joe.MBX", true}, {"MBOX", "joe", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    Site site(std::string("USERS = joe\nLOCALS = localhost\nPOP3TYPE = ") + c.layout + "\nMAILEXT = .MBX\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    site.dir().Write(std::string("mail/") + c.box, "");
    SystemCallTrace trace =
        TraceRun(site, {"Main", site.WriteMessage("a.msg", kPlainMessage)}, "", "openat,fcntl,fsync,pwrite64,close");
    ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;
    std::string all;
    for (const std::string& call : trace.calls) all += call + "\n";
    const std::string box = std::regex_replace(RealPath(site.MailDir() + c.box), std::regex(R"([.])"), R"(\.)");
    const std::string on_box = "\\(\\d+<" + box + ">";
    const size_t locked = Find(trace.calls, std::regex("^fcntl" + on_box + ", F_OFD_SETLKW?, \\{l_type=F_WRLCK"));
    ASSERT_LT(locked, trace.calls.size()) << all;
    const size_t synced = Find(trace.calls, std::regex("^fsync" + on_box), locked);
    ASSERT_LT(synced, trace.calls.size()) << all;
    const size_t unlocked = Find(trace.calls, std::regex("^fcntl" + on_box + ", F_OFD_SETLK, \\{l_type=F_UNLCK"), locked);
    const size_t closed = Find(trace.calls, std::regex("^close" + on_box), locked);
    ASSERT_LT(closed, trace.calls.size()) << all;
    // Let go of while the message is whole and unsynced, or held through the
    // sync until the close.
    if (c.lets_go) {
      EXPECT_LT(unlocked, synced) << all;
    } else {
      EXPECT_GT(std::min(unlocked, closed), synced) << all;
    }
    size_t idle = trace.calls.size();
    const std::regex record_write("^pwrite64\\(\\d+<[^>]*\\." + std::regex_replace(std::string(c.box), std::regex(R"([.])"), R"(\.)") +
                                  "\\.pv-tail>");
    for (size_t i = locked; i < trace.calls.size(); ++i) {
      if (std::regex_search(trace.calls[i], record_write)) idle = i;
    }
    ASSERT_LT(idle, trace.calls.size()) << all;
    EXPECT_LT(synced, idle) << "the tail record went idle before the mailbox was synced\n" << all;
  }
}

}  // namespace
}  // namespace pv::test
