// End-to-end: a command line that does not parse shows the usage screen on
// standard output, ends with exit code 3 and leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/command_line.h"
#include "support/site.h"

namespace pv::test {
namespace {

TEST(UsageE2e, EveryUsageErrorShowsTheScreenAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-k"},
      {"Main", "-t"},
      {"-l", "Main"},
      {"-w", "Main", "a.msg"},
      {"Main", "a.msg", "b.lst"},
      {"-e", "KOI8", "Main"},
      {"Main", "a.msg", "b.lst", "-w"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Site site("USERS = joe\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    ProcessResult r = site.Run(args);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, UsageText());
    EXPECT_EQ(site.Files(""), std::vector<std::string>{});
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{});
    EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pv::test
