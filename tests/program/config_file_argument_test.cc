// The -c value of argument words that the parser refused: what a run that
// ends with the usage screen reads its exit-code convention from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/command_line.h"

namespace pv {
namespace {

TEST(ConfigFileArgumentTest, TheValueOfTheLastDashC) {
  struct Case {
    std::vector<std::string> args;
    std::string cfgname;
  };
  const std::vector<Case> cases = {
      {{"-c", "My.cfg", "Main"}, "My.cfg"},
      {{"Main", "a.msg", "b.lst", "-C", "late.cfg"}, "late.cfg"},  // after the word that was refused
      {{"-c", "first.cfg", "-c", "second.cfg"}, "second.cfg"},
      {{"-s", "-c", "Main"}, ""},                                   // "-c" is the subject
      {{"-t", "-c", "-c", "real.cfg"}, "real.cfg"},
      {{"Main", "-c"}, ""},                                         // no value
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ConfigFileArgument(c.args), c.cfgname);
  }
}

}  // namespace
}  // namespace pv
