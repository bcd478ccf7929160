// End-to-end: --version and --help read nothing and exit 0; --check reads the
// whole configuration, prints every problem as "file:line: key: what is
// wrong", writes nothing and exits 0 or 78.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/command_line.h"
#include "program/version.h"
#include "support/site.h"

namespace pv::test {
namespace {

// Every file below a directory, recursively, with its bytes.
std::vector<std::string> Tree(const Site& site) {
  std::vector<std::string> entries;
  // "c" belongs in the list because the default log lands there: a run that stumbled over its
  // configuration would leave c/Postvane.Log behind, and the snapshots would differ.
  for (const char* dir : {"", "etc", "mail", "spool", "in", "c"}) {
    for (const std::string& name : site.Files(dir)) {
      std::string path = std::string(dir) + "/" + name;
      // Path and bytes share one string, so comparing two snapshots with == notices a file that
      // was added, removed or given other bytes. A file in the site's root gets a path that starts
      // with "/", because its directory is the empty string.
      entries.push_back(path + "=" + site.Read(path));
    }
  }
  return entries;
}

// The expected text comes from functions the test calls directly, so the loop shows that the
// binary prints what they return, whatever the wording. The checks after the loop look at the
// wording itself.
TEST(LongOptionsE2e, VersionAndHelpStandAloneReadNothing) {
  for (const auto& [option, text] : {std::pair{"--version", VersionText()}, std::pair{"--help", HelpText()}}) {
    SCOPED_TRACE(option);
    Site site;
    // A main configuration that any reading would stumble over.
    site.dir().Write("etc/POSTVANE.CFG", "NOT A KEY = 1\n");
    // Taken after the bad configuration is written, so that file is in both snapshots and a
    // difference can come from the run alone.
    std::vector<std::string> before = Tree(site);
    ProcessResult r = site.Run({option}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Tree(site), before);
  }
  EXPECT_EQ(VersionText(), std::string("postvane ") + POSTVANE_VERSION + " (speaks as Postvane/2 Version 0.5.9a)\n");
  // The search is for the exact spelling, value list included, so renaming an option or changing
  // its accepted values means changing this list too.
  for (const char* option : {"--version", "--help", "--check", "--trace", "--sweep", "--recipient=ADDR",
                             "--exit-codes=sysexits|os2"}) {
    EXPECT_NE(HelpText().find(option), std::string::npos) << option;
  }
}

// With -t beside it, --help names the block to run. The rules therefore define a block of exactly
// that name, and the message on standard input goes through it.
TEST(LongOptionsE2e, VersionOrHelpBesideOtherArgumentsIsABlockNameAsBefore) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = --help\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  ProcessResult r = site.Run({"--help", "-t", "joe@localhost"}, "From: a@b\r\n\r\nx\r\n");
  EXPECT_EQ(r.exit_code, 0);
  // Empty output rules out the help screen; the mailbox file checked next shows that the block
  // delivered.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"joe"});
}

TEST(LongOptionsE2e, CheckOfASoundSiteSaysSoAndExitsZero) {
  Site site;
  // WithRoot turns "%{root}etc/users.lst" into "%" and a full path, which stands for a list kept
  // in a file. USERS is then joe from the line itself and mary from the file.
  site.WriteConfig(WithRoot("USERS = joe %{root}etc/users.lst\nERRCFG = Errors\n", site.root()));
  site.dir().Write("etc/users.lst", "mary\n");
  // A spool target whose directory is missing counts as a problem, so "out" must exist before the
  // check runs.
  site.dir().MakeDirectory("out");
  // These rules use freedoms that must not be reported. "Mary" and "inbound" match mary and
  // Inbound in another letter case, and the second TO, which has no FROM of its own, still stands
  // under the FROM = * above it.
  site.WriteRules(WithRoot(
      "CONFIG = Inbound\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = * joe Mary\nSTOP = YES\n"
      "TO = *\nACTION = SPOOL\nTARGET = {root}out\n"
      "CONFIG = Errors\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = inbound postmaster\n",
      site.root()));
  std::vector<std::string> before = Tree(site);
  ProcessResult r = site.Run({"--check"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, WithRoot("{root}etc/POSTVANE.CFG, {root}etc/POSTVAN2.CFG: no problems found\n", site.root()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Tree(site), before);
}

// A rule whose FROM list came out empty never applies, and --check says so;
// a folder target of a user of USERS is no problem, one of an unknown user
// is.
TEST(LongOptionsE2e, CheckNamesRulesThatNeverApplyAndTakesFoldersOfKnownUsers) {
  Site site("USERS = joe\n");
  site.dir().Write("etc/empty.lst", "# nobody yet\n");
  site.WriteRules(WithRoot(
      "CONFIG = Inbound\n"              // 1
      "FROM = %{root}etc/empty.lst\n"   // 2
      "TO = *\n"                        // 3
      "ACTION = POP3\n"                 // 4
      "TARGET = joe/Lists\n"            // 5
      "FROM = *\n"                      // 6
      "TARGET = joe/Lists\n"            // 7
      "TARGET = zed/Lists joe/../x\n",  // 8
      site.root()));
  ProcessResult r = site.Run({"--check"});
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_EQ(r.out, WithRoot("{root}etc/POSTVAN2.CFG:5: TARGET: the rule never applies: its FROM list is empty\n"
                            "{root}etc/POSTVAN2.CFG:8: TARGET: no user \"zed/Lists\" among USERS\n"
                            "{root}etc/POSTVAN2.CFG:8: TARGET: Invalid folder name \"joe/../x\": a part is \"..\"\n",
                            site.root()));
}

TEST(LongOptionsE2e, CheckPrintsEveryProblemOfEveryBlockAndWritesNothing) {
  Site site;
  site.WriteConfig(
      "USERS = joe\n"            // 5
      "POP3TYP = POP3D\n"        // 6
      "ERRUSER = SOME\n"         // 7
      "ERRCFG = Erors\n"         // 8
      "LOGFILE\n");              // 9
  site.WriteRules(WithRoot(
      "TO = *\n"                              // 1 (before any block: only its form counts)
      "CONFIG = Inbound\n"                    // 2
      "FROM = * %{root}etc/none.lst\n"        // 3
      "ACTION = POP3\n"                       // 4
      "TARGET = joe maryy\n"                  // 5
      "ACTION = LOCAL\n"                      // 6
      "SIZE = 10KB\n"                         // 7
      "XLAT = KOI8\n"                         // 8
      "TARGT = x\n"                           // 9
      "STOP =\n"                              // 10
      "CONFIG = Errors\n"                     // 11
      "TARGET = joe\n"                        // 12
      "ACTION = FORWARD\n"                    // 13
      "TARGET = Inbund x@y\n"                 // 14
      "TARGET = Inbound\n"                    // 15
      "ACTION = SPOOL2\n"                     // 16
      "TARGET = {root}nowhere\n"              // 17
      "ACTION = EXEC\n"                       // 18
      "TARGET = {root}bin/none %F\n"          // 19
      "CONFIG = inbound\n"                    // 20
      "just words\n",                         // 21
      site.root()));
  std::vector<std::string> before = Tree(site);
  // Naming the main configuration with -c is allowed beside --check, unlike a block name.
  ProcessResult r = site.Run({"--check", "-c", site.root() + "etc/POSTVANE.CFG"});
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_EQ(r.out, WithRoot(
      "{root}etc/POSTVANE.CFG:6: POP3TYP: unknown key (did you mean POP3TYPE?)\n"
      "{root}etc/POSTVANE.CFG:7: ERRUSER: \"SOME\" is not accepted; expected 0 to 2, NONE, BODY or HEADER\n"
      "{root}etc/POSTVANE.CFG:8: ERRCFG: no block \"Erors\" in {root}etc/POSTVAN2.CFG (did you mean Errors?)\n"
      "{root}etc/POSTVANE.CFG:9: LOGFILE: no \"=\" or \":\" between key and value\n"
      "{root}etc/POSTVAN2.CFG:3: FROM: Cannot open file (1) {root}etc/none.lst: No such file or directory (error 3)\n"
      "{root}etc/POSTVAN2.CFG:5: TARGET: no user \"maryy\" among USERS\n"
      "{root}etc/POSTVAN2.CFG:5: TARGET: the rule never applies: its block has no TO before it (TO = * takes "
      "every address)\n"
      "{root}etc/POSTVAN2.CFG:6: ACTION: \"LOCAL\" is not accepted; expected "
      "POP3, EXEC, SPOOL, SPOOL1, SPOOL2, SPOOL3, SENDSEM, FORWARD, SPOOL4, WSPOOL\n"
      "{root}etc/POSTVAN2.CFG:7: SIZE: \"10KB\" is not accepted; expected *, a number of bytes, "
      "or a number followed by K or M\n"
      "{root}etc/POSTVAN2.CFG:8: XLAT: \"KOI8\" is not accepted; expected "
      "NONE, NO, 0, ALT, KOI, WIN, ALT-KOI, ALT-WIN, KOI-ALT, KOI-WIN, WIN-ALT or WIN-KOI\n"
      "{root}etc/POSTVAN2.CFG:9: TARGT: unknown keyword (did you mean TARGET?)\n"
      "{root}etc/POSTVAN2.CFG:10: STOP: empty value\n"
      "{root}etc/POSTVAN2.CFG:12: TARGET: TARGET before any ACTION of its block does nothing\n"
      "{root}etc/POSTVAN2.CFG:12: TARGET: the rule never applies: its block has no FROM and no TO before it "
      "(FROM = * and TO = * take every address)\n"
      "{root}etc/POSTVAN2.CFG:14: TARGET: no block \"Inbund\" in {root}etc/POSTVAN2.CFG (did you mean Inbound?)\n"
      "{root}etc/POSTVAN2.CFG:14: TARGET: the rule never applies: its block has no FROM and no TO before it "
      "(FROM = * and TO = * take every address)\n"
      "{root}etc/POSTVAN2.CFG:15: TARGET: FORWARD needs addresses after the block name\n"
      "{root}etc/POSTVAN2.CFG:15: TARGET: the rule never applies: its block has no FROM and no TO before it "
      "(FROM = * and TO = * take every address)\n"
      "{root}etc/POSTVAN2.CFG:17: TARGET: directory \"{root}nowhere\" does not exist\n"
      "{root}etc/POSTVAN2.CFG:17: TARGET: the rule never applies: its block has no FROM and no TO before it "
      "(FROM = * and TO = * take every address)\n"
      "{root}etc/POSTVAN2.CFG:19: TARGET: program \"{root}bin/none\" is not an executable file\n"
      "{root}etc/POSTVAN2.CFG:19: TARGET: the rule never applies: its block has no FROM and no TO before it "
      "(FROM = * and TO = * take every address)\n"
      "{root}etc/POSTVAN2.CFG:20: CONFIG: a second block \"inbound\" is never reached (the first is in line 2)\n"
      "{root}etc/POSTVAN2.CFG:21: JUST WORDS: no \"=\" or \":\" between key and value\n",
      site.root()));
  // Standard error carries a single summary line; the details stay on standard output.
  EXPECT_EQ(r.err, "postvane: the configuration has problems, listed on standard output\n");
  EXPECT_EQ(Tree(site), before);
}

TEST(LongOptionsE2e, CheckReportsWhatItCannotOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* config;  // empty: no main configuration at all
    const char* out;
  };
  const std::vector<Case> cases = {
      {"no main configuration", {"--check", "-c", "{root}etc/OTHER.CFG"}, "",
       "{root}etc/OTHER.CFG: Error opening config file {root}etc/OTHER.CFG: No such file or directory (error 110)\n"},
      {"no routing file", {"--check"}, "CONFIGFILE = {root}etc/NONE.CFG\n",
       "{root}etc/POSTVANE.CFG:5: CONFIGFILE: Error opening config file {root}etc/NONE.CFG: "
       "No such file or directory (error 110)\n"},
      {"default directories that do not exist", {"--check"}, "MAILDIR = {root}nomail\n",
       "{root}etc/POSTVANE.CFG:5: MAILDIR: directory \"{root}nomail/\" does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.WriteConfig(WithRoot(c.config, site.root()));
    std::vector<std::string> args;
    // The table can hold only {root}, because the real path is known once this case's Site exists.
    for (const std::string& arg : c.args) args.push_back(WithRoot(arg, site.root()));
    ProcessResult r = site.Run(args);
    // A file that cannot be opened gives 78 here, where a delivery run with the default codes ends
    // in 3.
    EXPECT_EQ(r.exit_code, 78);
    EXPECT_EQ(r.out, WithRoot(c.out, site.root()));
  }
}

// The shipped example site, installed as the demo installs it, is sound.
TEST(LongOptionsE2e, CheckFindsNoProblemInTheExampleSite) {
  Site site;
  // Missing directories would be reported as problems, so these are made before the check.
  for (const char* dir : {"c/postvane/mail", "c/postvane/spool", "c/postvane/orders", "c/postvane/outgoing"}) {
    site.dir().MakeDirectory(dir);
  }
  for (const char* name : {"POSTVANE.CFG", "POSTVAN2.CFG"}) {
    site.dir().Write(std::string("c/postvane/") + name,
                     ReadFile(std::string(POSTVANE_SOURCE_DIR) + "/examples/" + name));
  }
  // ETC is where the main configuration is looked for, so this points the run at the copied
  // example instead of the site's own etc.
  site.env()["ETC"] = site.root() + "c/postvane";
  ProcessResult r = site.Run({"--check"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, WithRoot("{root}c/postvane/POSTVANE.CFG, {root}c/postvane/POSTVAN2.CFG: no problems found\n",
                            site.root()));
}

TEST(LongOptionsE2e, CheckRefusesABlockNameOrFileNames) {
  Site site;
  ProcessResult r = site.Run({"--check", "Inbound"});
  // Wrong usage ends in 3, which keeps it apart from 78, the answer for a configuration that was
  // examined and found to have problems.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, UsageText());
  EXPECT_EQ(r.err, "postvane: --check takes no block name or file names, only -c cfgname; see postvane --help\n");
}

}  // namespace
}  // namespace pv::test
