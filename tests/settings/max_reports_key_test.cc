// The MAXREPORTS key: a whole number, 0 or more; 10 when it is not given.
#include <gtest/gtest.h>

#include <string>

#include "frame/fatal.h"
#include "settings/main_config.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

// Puts each case's text after a LOCALS line and loads the file into a new run, which must either
// yield the expected maxreports or end in FatalExit. The accepted spellings include a colon, lower
// case, and $10 read as hexadecimal 16.
TEST(MaxReportsKeyTest, WholeNumbersFromZero) {
  test::TempDir dir;
  struct Case {
    const char* line;
    bool accepted;
    int value;
  } cases[] = {
      {"", true, 10},           {"MAXREPORTS = 25\n", true, 25}, {"maxreports: 0\n", true, 0},
      {"MAXREPORTS = $10\n", true, 16}, {"MAXREPORTS = -1\n", false, 0}, {"MAXREPORTS = ten\n", false, 0},
      {"MAXREPORTS = 5 5\n", false, 0},
  };
  for (const Case& c : cases) {
    dir.Write("POSTVANE.CFG", std::string("LOCALS = here\n") + c.line);
    pv::Run run;
    run.params.cfgname = dir.At("POSTVANE.CFG");
    try {
      LoadMainConfig(run);
      EXPECT_TRUE(c.accepted) << c.line;
      EXPECT_EQ(run.settings.maxreports, c.value) << c.line;
    } catch (const FatalExit& exit) {
      EXPECT_FALSE(c.accepted) << c.line;
      EXPECT_EQ(exit.log_text, "FATAL ERROR: Config file " + dir.At("POSTVANE.CFG") + " - error in line 2");
    }
  }
}

}  // namespace
}  // namespace pv
