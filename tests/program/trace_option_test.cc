// The --trace long option among the other arguments.
#include <gtest/gtest.h>

#include "program/command_line.h"

namespace pv {
namespace {

TEST(TraceOptionTest, AnywhereAmongTheArgumentsButNotAsAValue) {
  struct Case {
    std::vector<std::string> args;
    bool trace;
    const char* config;
    const char* subject;
  };
  const Case cases[] = {
      {{"--trace", "Main", "a.msg"}, true, "Main", ""},
      {{"Main", "--trace"}, true, "Main", ""},
      {{"-k", "Main", "a.msg", "--trace"}, true, "Main", ""},
      {{"-s", "--trace", "Main"}, false, "Main", "--trace"},  // the value of -s
      {{"--TRACE", "Main"}, false, "--TRACE", ""},            // no option: the block name
      {{"Main", "a.msg"}, false, "Main", ""},
  };
  for (const Case& c : cases) {
    pv::Run run;
    ASSERT_TRUE(ParseCommandLine(c.args, run)) << c.args[0];
    EXPECT_EQ(run.params.trace, c.trace) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.params.config, c.config);
    EXPECT_EQ(run.params.subject, c.subject);
  }
  pv::Run run;
  EXPECT_FALSE(ParseCommandLine({"--trace"}, run));  // still needs <Config>
}

}  // namespace
}  // namespace pv
