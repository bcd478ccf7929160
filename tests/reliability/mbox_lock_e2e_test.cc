// The dotlock of an MBOX mailbox seen from outside: it is there while the
// run waits for the mailbox and writes into it, and never outlives the run,
// also when a termination signal ends the run while it waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";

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
