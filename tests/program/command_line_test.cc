/*
 * Checks how argument words become run parameters, and how switches and a result become an exit
 * code. ParseCommandLine returns false when the usage screen is due and throws FatalExit on a
 * fatal error; ShowsUsage folds both into one bool and records the exception as a test failure.
 * The address-file tests call the parser directly, because some of them expect that exception, and
 * write their input to a temporary directory first. Each parse starts from a fresh Run, so no case
 * inherits another's parameters.
 */
#include "program/command_line.h"
#include "program/exit_codes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

const char kUsage[] =
    "Postvane/2 Version 0.5.9a\r\n"
    "\r\n"
    "Usage:    POSTVANE [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]\r\n"
    "                   [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]\r\n"
    "\r\n"
    "   -k          Kill original msg's\r\n"
    "   -l          Filename parameter is list of msg files\r\n"
    "   -c cfgname  Set other config file name\r\n"
    "   -0          Always return ERRORLEVEL=0 for not-fatal errors\r\n"
    "   -b          Build (create) new mail\r\n"
    "   -w          Weasel mode, with Filename & Filename2 parameters\r\n"
    "   -n          Do not log this msg's\r\n"
    "   -t To       Define recipient of mail (or -t %filename)\r\n"
    "   -f From     Define sender of mail\r\n"
    "   -s Subject  Define subject for created mail\r\n"
    "   -e XLAT     Define mail encoding (none, alt, koi, win)\r\n";

TEST(UsageTest, ScreenByteForByte) { EXPECT_EQ(UsageText(), kUsage); }

// Runs the parser; returns true when it asks for the usage screen.
bool ShowsUsage(const std::vector<std::string>& args, Run& run) {
  try {
    return !ParseCommandLine(args, run);
  } catch (const FatalExit& exit) {
    // Returning true alone would let UsageCases pass, so the recorded failure is what tells a
    // throw from an ordinary usage error.
    ADD_FAILURE() << "a usage error is no fatal error: " << exit.console << exit.log_text;
    return true;
  }
}

TEST(CommandLineTest, UsageCases) {
  // Words are judged in order: a third positional word is refused unless -w came before it, so a
  // trailing -w does not rescue "b.lst". Weasel mode needs all three words, and -l needs a
  // filename beside the block.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-k"},
      {"-c"},
      {"Main", "-t"},
      {"-l", "Main"},
      {"-w", "Main", "a.msg"},
      {"Main", "a.msg", "b.lst", "-w"},
      {"Main", "a.msg", "b.lst"},
      {"-e", "KOI8", "Main"},
      {"-e", "alt koi", "Main"},
      {"--sweep", "--check"},
      {"--trace", "--check"},
      {"--trace", "--sweep", "Main"},
      {"--exit-codes=", "Main"},
      {"--exit-codes=sysexit", "Main"},
  };
  for (const auto& args : cases) {
    pv::Run run;
    EXPECT_TRUE(ShowsUsage(args, run)) << ::testing::PrintToString(args);
  }
}

TEST(CommandLineTest, ArgumentCases) {
  {
    // Switch letters match in either case. Only the filename is folded to upper case; the config
    // file name and the block name keep theirs.
    pv::Run a, b;
    ASSERT_FALSE(ShowsUsage({"-k", "-c", "My.cfg", "Main", "mail.msg"}, a));
    ASSERT_FALSE(ShowsUsage({"-K", "-C", "My.cfg", "Main", "mail.msg"}, b));
    EXPECT_TRUE(a.params.kill && b.params.kill);
    EXPECT_EQ(a.params.cfgname, "My.cfg");
    EXPECT_EQ(b.params.cfgname, "My.cfg");
    EXPECT_EQ(a.params.config, "Main");
    EXPECT_EQ(a.params.filename, "MAIL.MSG");
  }
  {
    pv::Run run;
    // A switch that takes a value takes the next word even when it looks like a switch, so -k is
    // never seen here.
    ASSERT_FALSE(ShowsUsage({"-c", "-k", "Main", "x.msg"}, run));
    EXPECT_EQ(run.params.cfgname, "-k");
    EXPECT_FALSE(run.params.kill);
  }
  {
    pv::Run run;
    // An unknown switch is not refused but counts as a positional word, which moves Main to the
    // filename.
    ASSERT_FALSE(ShowsUsage({"-x", "Main"}, run));
    EXPECT_EQ(run.params.config, "-x");
    EXPECT_EQ(run.params.filename, "MAIN");
  }
  {
    pv::Run run;
    // With -b and neither -t nor -f, default addresses fill both lists.
    ASSERT_FALSE(ShowsUsage({"-b", "-e", "koi", "-s", "Hello there", "Main"}, run));
    EXPECT_EQ(run.params.xlat, 0x81);
    EXPECT_EQ(run.params.subject, "Hello there");
    ASSERT_EQ(run.params.to.size(), 1u);
    EXPECT_EQ(run.params.to.front().address, "postmaster");
    ASSERT_EQ(run.params.from.size(), 1u);
    EXPECT_EQ(run.params.from.front().address, "Postvane");
  }
  {
    pv::Run run;
    // One -t value may hold several addresses and a repeated -t appends, so 2 + 1 = 3 and e@f
    // lands at index 2.
    ASSERT_FALSE(ShowsUsage({"-t", "a@b, c@d", "-t", "e@f", "-f", "Joe <joe@x>", "-0", "-n", "Main"}, run));
    ASSERT_EQ(run.params.to.size(), 3u);
    EXPECT_EQ(run.params.to[2].address, "e@f");
    EXPECT_EQ(run.params.from.front().address, "joe@x");
    EXPECT_TRUE(run.params.zero && run.params.no_log);
  }
  {
    pv::Run run;
    ASSERT_FALSE(ShowsUsage({"-e", "none", "-e", "WIN-KOI", "Main"}, run));
    EXPECT_EQ(run.params.xlat, 5);
  }
  {
    pv::Run run;
    // Must be set before parsing, which replaces the drive letter. The mapped directory keeps its
    // case, while the rest is upper-cased and its backslashes become slashes.
    setenv("POSTVANE_DRIVE_D", "/srv/d", 1);
    ASSERT_FALSE(ShowsUsage({"Main", "d:\\in\\*.msg"}, run));
    unsetenv("POSTVANE_DRIVE_D");
    EXPECT_EQ(run.params.filename, "/srv/d/IN/*.MSG");
  }
}

// --exit-codes= is found among the words before they are parsed, values of
// the switches skipped; the last one given counts.
TEST(CommandLineTest, ExitConventionArgument) {
  struct Case {
    std::vector<std::string> args;
    bool given;
    ExitConvention convention;
  };
  const std::vector<Case> cases = {
      {{"Main"}, false, ExitConvention::kOs2},
      {{"--exit-codes=sysexits", "Main"}, true, ExitConvention::kSysexits},
      {{"Main", "--exit-codes=SysExits", "-t"}, true, ExitConvention::kSysexits},
      {{"--exit-codes=sysexits", "--exit-codes=os2"}, true, ExitConvention::kOs2},
      {{"-s", "--exit-codes=sysexits", "Main"}, false, ExitConvention::kOs2},
      {{"--exit-codes=bogus", "Main"}, false, ExitConvention::kOs2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ExitConvention convention = ExitConvention::kOs2;
    EXPECT_EQ(ExitConventionArgument(c.args, &convention), c.given);
    EXPECT_EQ(convention, c.convention);
    pv::Run run;
    // Three rows do not parse: a -t without value, no block name, and a bogus convention. They
    // check only the early search; the others also check that both ways of reading the switch
    // agree.
    if (ParseCommandLine(c.args, run)) {
      EXPECT_EQ(run.params.exit_codes_given, c.given);
      EXPECT_EQ(run.params.exit_codes, c.convention);
    }
  }
}

class WeaselAddressTest : public ::testing::Test {
 protected:
  // Returns the fatal error that an address file with these contents causes. If nothing is thrown,
  // an empty FatalExit comes back and the caller's comparison of log_text fails.
  FatalExit Fatal(const std::string& contents) {
    dir_.Write("addr.txt", contents);
    pv::Run run;
    try {
      static_cast<void>(ParseCommandLine({"-t", "dropped@x", "-w", "Main", "m.msg", dir_.At("addr.txt")}, run));
    } catch (const FatalExit& exit) {
      return exit;
    }
    return {};
  }
  test::TempDir dir_;
};

TEST_F(WeaselAddressTest, FirstAddressIsTheSenderTheRestRecipients) {
  dir_.Write("addr.txt", "<>\r\nann@here\r\nbob@there, cy@else\r\n");
  pv::Run run;
  ASSERT_TRUE(ParseCommandLine({"-t", "dropped@x", "-w", "Main", "m.msg", dir_.At("addr.txt")}, run));
  ASSERT_EQ(run.params.from.size(), 1u);
  EXPECT_EQ(run.params.from.front().address, "unknown@unknown");
  // ann, bob and cy make three; a fourth would mean that the -t address was kept beside those of
  // the file.
  ASSERT_EQ(run.params.to.size(), 3u);
  EXPECT_EQ(run.params.to[0].address, "ann@here");
  EXPECT_EQ(run.params.to[2].address, "cy@else");
}

TEST_F(WeaselAddressTest, EmptyOrSenderOnlyFilesAreFatal) {
  std::string name = UpperCase(dir_.At("addr.txt"));
  FatalExit empty = Fatal("");
  EXPECT_EQ(empty.log_text, "FATAL ERROR: No addresses in " + name + " found");
  // The single address is used up as the sender, which leaves no recipient and gives a different
  // message from the empty file.
  FatalExit one = Fatal("only@sender\r\n");
  EXPECT_EQ(one.log_text, "FATAL ERROR: No recipient addresses in " + name + " found");
}

TEST(ExitCodeTest, Mapping) {
  // Weasel mode answers 2 for success and 3 for failure instead of 0 and 1, and -0 turns a failed
  // message into the success code of either mode.
  struct Case {
    bool zero, weasel;
    int32_t result;
    int code;
  } cases[] = {
      {false, false, 0, 0}, {false, false, -1, 1}, {true, false, -1, 0},
      {false, true, 0, 2},  {false, true, -1, 3},  {true, true, -1, 2},
  };
  for (const Case& c : cases) {
    RunParameters p;
    p.zero = c.zero;
    p.weasel = c.weasel;
    const Outcome outcome = c.result == 0 ? Outcome::kOk : Outcome::kMessageFailed;
    EXPECT_EQ(ExitCodeFor(p, ExitConvention::kOs2, outcome), c.code);
  }
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST(CommandLineListFileTest, RecipientsFromAnAddressFile) {
  test::TempDir dir;
  dir.Write("rcpt.lst", "ann@here\r\n<>\r\n\"Bob\" bob@there, cy@else\r\n");
  pv::Run run;
  // Unlike in Weasel mode, the first address of the file is a recipient too. The file's four
  // entries come before dee@x, in command-line order.
  ASSERT_TRUE(ParseCommandLine({"-t", "%" + dir.At("rcpt.lst"), "-t", "dee@x", "Main", "m.msg"}, run));
  std::vector<std::string> to;
  for (const AddressEntry& e : run.params.to) to.push_back(e.address.str());
  EXPECT_EQ(to, (std::vector<std::string>{"ann@here", "unknown@unknown", "bob@there", "cy@else", "dee@x"}));
  pv::Run missing;
  try {
    static_cast<void>(ParseCommandLine({"-t", "%" + dir.At("none.lst"), "Main"}, missing));
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalExit& exit) {
    // rfind from position 0 matches only at the start, so the rest of the message stays unchecked.
    EXPECT_EQ(exit.log_text.rfind("FATAL ERROR: Cannot open file (1) ", 0), 0u) << exit.log_text;
  }
}

}  // namespace
}  // namespace pv
