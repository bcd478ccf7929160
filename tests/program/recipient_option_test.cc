// --recipient=ADDR: a recipient exactly as given, which never names a list
// file, whatever it begins with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/fatal.h"
#include "program/command_line.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

std::vector<std::string> Recipients(const Run& run) {
  std::vector<std::string> to;
  for (const AddressEntry& e : run.params.to) to.push_back(e.address.str());
  return to;
}

TEST(RecipientOptionTest, EachValueIsOneLiteralAddress) {
  test::TempDir dir;
  // A list file that -t would read: --recipient must not.
  dir.Write("rcpt.lst", "intruder@elsewhere\n");
  const std::string list = "%" + dir.At("rcpt.lst");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> to;
  } cases[] = {
      {{"--recipient=" + list, "Main", "m.msg"}, {list}},
      {{"--recipient=%/dev/zero", "Main", "m.msg"}, {"%/dev/zero"}},
      {{"--recipient=a@b, c@d", "Main"}, {"a@b, c@d"}},
      {{"--recipient=Joe <joe@x>", "Main"}, {"Joe <joe@x>"}},
      {{"--recipient=-k", "Main"}, {"-k"}},
      // Repeatable, and in command-line order with -t, which keeps its list files.
      {{"-t", "ann@here", "--recipient=bob@there", "Main", "-t", list, "--recipient=cy@else"},
       {"ann@here", "bob@there", "intruder@elsewhere", "cy@else"}},
      // As the value of another option it is that value.
      {{"-t", "--recipient=x@y", "Main"}, {"--recipient=x@y"}},
      // With -b it counts as a recipient: no "postmaster" stands in.
      {{"-b", "--recipient=%joe", "Main"}, {"%joe"}},
  };
  for (const Case& c : cases) {
    pv::Run run;
    ASSERT_TRUE(ParseCommandLine(c.args, run)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(Recipients(run), c.to) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(run.params.kill);
  }
  pv::Run long_address;
  ASSERT_TRUE(ParseCommandLine({"--recipient=" + std::string(300, 'a'), "Main"}, long_address));
  EXPECT_EQ(Recipients(long_address), std::vector<std::string>{std::string(255, 'a')});
}

TEST(RecipientOptionTest, AnEmptyAddressShowsTheUsageScreen) {
  pv::Run run;
  EXPECT_FALSE(ParseCommandLine({"--recipient=", "Main", "m.msg"}, run));
  // Without "=" it is no option: a positional argument like any other word.
  pv::Run bare;
  ASSERT_TRUE(ParseCommandLine({"--recipient", "Main"}, bare));
  EXPECT_EQ(bare.params.config, "--recipient");
  EXPECT_TRUE(bare.params.to.empty());
}

}  // namespace
}  // namespace pv
