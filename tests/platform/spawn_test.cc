/*
 * Starts small scripts and shell commands through RunProgram and RunShellCommand and checks the
 * one number that tells how each ended. That number is 0 for success, 65536 plus the exit code for
 * any other exit, -1 for death by a signal, and a value below 65536 for a program that could not
 * be started. The fixture writes the scripts; those with something to show write it to the file
 * named by OUT, which the tests read back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/scoped_env.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("exit3.sh", "#!/bin/sh\nexit 3\n");
    // Each word is followed by a bar, so an empty argument shows up as two bars in a row.
    dir_.Write("args.sh", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$OUT\"\n");
    dir_.Write("env.sh", "#!/bin/sh\nprintf '%s' \"$PLATFORM_TEST_VALUE\" > \"$OUT\"\n");
    dir_.Write("killed.sh", "#!/bin/sh\nkill -9 $$\n");
    dir_.Write("plain.sh", "#!/bin/sh\nexit 0\n");
    dir_.Write("garbage.exe", "this is not a program\n");
    dir_.MakeDirectory("adir");
    for (const char* name : {"exit3.sh", "args.sh", "env.sh", "killed.sh", "garbage.exe"}) {
      EXPECT_EQ(chmod(dir_.At(name).c_str(), 0755), 0);
    }
    // With no execute bit at all, even root cannot execute the file.
    EXPECT_EQ(chmod(dir_.At("plain.sh").c_str(), 0644), 0);
    env_.Set("OUT", dir_.At("out"));
  }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(RunProgramTest, Statuses) {
  // The 65536 keeps exit codes apart from start errors: a script that exits with 2 would give
  // 65538, while a missing program gives 2.
  struct Case {
    std::string path;
    int32_t expected;
  } cases[] = {
      {"/bin/true", 0},
      {"/bin/false", 65536 + 1},
      {dir_.At("exit3.sh"), 65536 + 3},
      {dir_.At("EXIT3.SH"), 65536 + 3},  // found ignoring case
      {dir_.At("killed.sh"), -1},
      {dir_.At("missing.exe"), 2},
      {dir_.At("nodir/missing.exe"), 2},
      {dir_.At("plain.sh"), 5},  // not executable
      {dir_.At("adir"), 5},
      {dir_.At("garbage.exe"), 193},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProgram(c.path, {c.path}), c.expected) << c.path;
  }
}

TEST_F(RunProgramTest, PassesArgumentsAndEnvironment) {
  std::string script = dir_.At("args.sh");
  ASSERT_EQ(RunProgram(script, {"first", "two words", "", "\"quoted\""}), 0);
  // "first" does not show up: for a #! script the kernel hands the interpreter the script's path,
  // which becomes $0.
  EXPECT_EQ(dir_.Read("out"), script + "|two words||\"quoted\"|");
  env_.Set("PLATFORM_TEST_VALUE", "inherited");
  ASSERT_EQ(RunProgram(dir_.At("env.sh"), {"env.sh"}), 0);
  EXPECT_EQ(dir_.Read("out"), "inherited");
}

TEST_F(RunProgramTest, BareNameIsLookedForAlongThePath) {
  // The empty directory adir comes first, so the search has to go on to the second entry.
  env_.Set("PATH", dir_.path() + "adir:" + dir_.path());
  EXPECT_EQ(RunProgram("exit3.sh", {"exit3.sh"}), 65536 + 3);
  EXPECT_EQ(RunProgram("no-such-program-here", {"x"}), 2);
}

TEST_F(RunProgramTest, ChildStartsWithSignalsUnblocked) {
  // A blocked signal stays blocked through fork and exec. If the mask were passed on, the TERM
  // would stay pending, the shell would reach exit 0, and the result would be 0.
  SignalBlock block;  // the caller holds termination signals back
  EXPECT_EQ(RunShellCommand("kill -TERM $$; exit 0"), -1);
}

// The program ignores SIGXFSZ; a program it starts gets the default action
// back (an ignored signal would pass through exec).
TEST_F(RunProgramTest, ChildStartsWithTheFileSizeSignalAtItsDefault) {
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  EXPECT_EQ(RunShellCommand("kill -XFSZ $$; exit 0"), -1);
  sigaction(SIGXFSZ, &before, nullptr);
}

TEST_F(RunProgramTest, ShellCommands) {
  EXPECT_EQ(RunShellCommand("exit 0"), 0);
  EXPECT_EQ(RunShellCommand("exit 7"), 65536 + 7);
  EXPECT_EQ(RunShellCommand("printf 'a b' > \"$OUT\""), 0);
  EXPECT_EQ(dir_.Read("out"), "a b");
  // The shell itself started and exited with 127, its code for a command not found, so this is an
  // exit status and not the 2 of a missing program.
  EXPECT_EQ(RunShellCommand("no-such-command-anywhere 2>/dev/null"), 65536 + 127);
}

}  // namespace
}  // namespace pv::os
