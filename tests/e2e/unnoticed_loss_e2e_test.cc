// Under -0 the exit code says success because the reports tell the
// postmasters. A message that reached no destination while no report about
// it reached anyone (a FORWARD loop, a report routed under ERRCFG into a
// loop or a missing block) therefore gets a "Destination unknown." report
// straight into the postmasters' mailboxes, naming the blocks it went
// through. Without -0 nothing changes: the exit code says it failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report_moments.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] = "From: carol@remote.test\r\nTo: joe@localhost\r\nSubject: hi\r\n\r\nbody\r\n";

struct Loop {
  const char* what;
  const char* config;  // extra main configuration lines
  const char* rules;
  const char* blocks;  // as the report names them
};

const Loop kLoops[] = {
    {"a FORWARD loop", "", "CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Main joe@localhost\n",
     "Main Main Main"},
    {"a report routed into a loop", "ERRCFG = Errors\n",
     "CONFIG = Main\nCONFIG = Errors\nFROM = nobody@nowhere\nTO = *\nACTION = POP3\nTARGET = *\n",
     "Main Errors Errors"},
    {"a report routed into a missing block", "ERRCFG = Missing\n", "CONFIG = Main\n", "Main Missing Missing"},
};

TEST(UnnoticedLossE2e, UnderZeroALoopThatSwallowedTheMessageIsReported) {
  for (const Loop& loop : kLoops) {
    for (bool weasel : {false, true}) {
      for (bool zero : {false, true}) {
        const std::string what = std::string(loop.what) + (weasel ? " -w" : "") + (zero ? " -0" : "");
        Site site(std::string("USERS = joe\n") + loop.config);
        site.WriteRules(loop.rules);
        site.dir().Write("addresses", "carol@remote.test\njoe@localhost\n");
        std::vector<std::string> args;
        if (zero) args.push_back("-0");
        if (weasel) args.push_back("-w");
        args.insert(args.end(), {"Main", site.WriteMessage("a.msg", kMessage)});
        if (weasel) args.push_back(site.dir().At("addresses"));
        ProcessResult run = site.Run(args);
        EXPECT_EQ(run.exit_code, (zero ? 0 : 1) + (weasel ? 2 : 0)) << what << run.out;
        EXPECT_EQ(run.out, "") << what;
        if (!zero) {
          EXPECT_TRUE(site.Files("mail").empty()) << what;
          continue;
        }
        EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"postmaster"}) << what;
        EXPECT_EQ(WithoutReportMoments(site.Read("mail/postmaster")),
                  "FROM\r\nDATE\r\nFrom: Postvane@localhost\r\nTo: Postmaster@localhost\r\n"
                  "Subject: Mail delivering error\r\n\r\n\r\nDestination unknown.\r\nBlocks passed: " +
                      std::string(loop.blocks) +
                      " (stopped at the nesting limit)\r\n\r\nOriginal message:\r\n------------------------\r\n" +
                      kMessage + "------------------------\r\n\r\n * Postvane/2 Version 0.5.9a\r\n")
            << what;
        EXPECT_TRUE(site.Files("spool").empty()) << what;
      }
    }
  }
}

// A message that reached a mailbox before the loop, or whose report
// reached one, was not lost unnoticed: no further report.
TEST(UnnoticedLossE2e, NoExtraReportWhenAnythingReachedAMailbox) {
  struct Case {
    const char* what;
    const char* config;
    const char* rules;
    std::vector<std::string> mailboxes;
  } cases[] = {
      {"delivered, then looped", "",
       "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = FORWARD\nTARGET = Main joe@localhost\n",
       {"joe"}},
      {"reported straight", "", "CONFIG = Main\n", {"postmaster"}},
      {"reports not wanted", "ERRPOSTMASTER = NONE\n", "CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Main joe@localhost\n", {}},
  };
  for (const Case& c : cases) {
    Site site(std::string("USERS = joe\n") + c.config);
    site.WriteRules(c.rules);
    ProcessResult run = site.Run({"-0", "Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(run.exit_code, 0) << c.what << run.out;
    EXPECT_EQ(site.Files("mail"), c.mailboxes) << c.what;
    EXPECT_EQ(site.Read("mail/postmaster").find("Blocks passed"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace pv::test
