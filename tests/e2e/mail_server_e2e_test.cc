// End-to-end: what a mail server sees of a run. The exit codes of both
// conventions (the original ones by default, sysexits with EXITCODES =
// SYSEXITS), the one line on standard error that says what failed, the
// capture of standard input that a deferred run leaves to the mail server,
// and the configuration error logged in the site's own log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] = "From: carol@remote.test\r\nTo: joe@localhost\r\nSubject: hi\r\n\r\nbody\r\n";

const char kStarRules[] =
    "CONFIG = Inbound\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

struct OutcomeCase {
  const char* name;
  const char* config;  // after the site's four lines (MAILDIR, SPOOLDIR, LOGFILE, CONFIGFILE)
  const char* rules;
  std::vector<std::string> args;
  bool stdin_message;
  int os2_code;
  int sysexits_code;
  const char* err;     // standard error under both conventions
  const char* status;  // the enhanced status code that begins it for a mail server
};

// The same run under the default codes and under EXITCODES = SYSEXITS, which
// comes last in the file so that it counts also when an earlier line is in
// error. Standard output and the log's lines are the same under both.
TEST(MailServerE2e, EveryOutcomeHasItsCodeUnderBothConventionsAndOneReasonOnStandardError) {
  const std::vector<OutcomeCase> cases = {
      {"delivered", "USERS = joe\n", kStarRules, {"-t", "joe@localhost", "Inbound"}, true, 0, 0, "", ""},
      {"unknown recipient from the command line", "USERS = joe\n", kStarRules,
       {"-t", "zed@localhost", "Inbound"}, true, 1, 67,
       "postvane: unknown user zed@localhost: no mailbox \"zed\" among USERS\n", "5.1.1"},
      {"unknown user from the header is no recipient of the command line", "USERS = mary\n", kStarRules,
       {"Inbound"}, true, 1, 75, "postvane: block \"Inbound\": Unknown user \"joe\".\n", "4.3.0"},
      {"unknown user named by the site's rule", "USERS = joe\n",
       "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = mary\n",
       {"-t", "joe@localhost", "Inbound"}, true, 1, 75, "postvane: block \"Inbound\": Unknown user \"mary\".\n", "4.3.0"},
      {"FORWARD loop stopped at the nesting limit", "USERS = joe\n",
       "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Inbound joe\n",
       {"-t", "joe@localhost", "Inbound"}, true, 1, 75,
       "postvane: block \"Inbound\": FORWARD and reports nested more than three deep\n", "4.3.0"},
      {"misspelled block name", "USERS = joe\n", kStarRules, {"-t", "joe@localhost", "Inbund"}, true, 1, 75,
       "postvane: no block \"Inbund\" in {root}etc/POSTVAN2.CFG\n", "4.3.5"},
      {"misspelled main configuration key", "USERS = joe\nPOP3TYP = POP3D\n", kStarRules,
       {"-t", "joe@localhost", "Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVANE.CFG:6: POP3TYP: unknown key (did you mean POP3TYPE?)\n", "4.3.5"},
      {"value the key does not take", "USEMIME = true\n", kStarRules, {"Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVANE.CFG:5: USEMIME: \"true\" is not accepted; "
       "expected YES, NO, ON, OFF, ENABLE, DISABLE, 1 or 0\n", "4.3.5"},
      {"convention misspelled: the original codes, until a later line names one", "EXITCODES = SYSEXIT\n",
       kStarRules, {"Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVANE.CFG:5: EXITCODES: \"SYSEXIT\" is not accepted; expected OS2 or SYSEXITS\n", "4.3.5"},
      {"broken routing file", "USERS = joe\n", "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = LOCAL\nTARGET = *\n",
       {"-t", "joe@localhost", "Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVAN2.CFG:4: ACTION: \"LOCAL\" is not accepted; expected "
       "POP3, EXEC, SPOOL, SPOOL1, SPOOL2, SPOOL3, SENDSEM, FORWARD, SPOOL4, WSPOOL\n", "4.3.5"},
      {"misspelled routing keyword", "USERS = joe\n", "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGT = *\n",
       {"-t", "joe@localhost", "Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVAN2.CFG:5: TARGT: unknown keyword (did you mean TARGET?)\n", "4.3.5"},
      {"routing file missing", "CONFIGFILE = {root}etc/NONE.CFG\n", kStarRules, {"Inbound"}, true, 3, 75,
       "postvane: Error opening config file {root}etc/NONE.CFG: No such file or directory (error 110)\n", "4.3.5"},
      {"list file missing", "USERS = %{root}etc/users.lst\n", kStarRules, {"Inbound"}, true, 3, 75,
       "postvane: Cannot open file (1) {root}etc/users.lst: No such file or directory (error 3)\n", "4.3.5"},
      {"usage screen", "USERS = joe\n", kStarRules, {"Inbound", "a.msg", "b.lst"}, false, 3, 75,
       "postvane: unexpected argument \"b.lst\" (a third file name needs -w before it); see postvane --help\n", "4.3.5"},
      {"usage screen of an option without its value", "USERS = joe\n", kStarRules, {"Inbound", "-t"}, false, 3, 75,
       "postvane: option -t needs a value; see postvane --help\n", "4.3.5"},
      {"-0 hides a failed message", "USERS = joe\n", kStarRules, {"-0", "-t", "zed@localhost", "Inbound"}, true, 0,
       0, "", ""},
      {"-0 keeps a configuration error", "POP3TYP = POP3D\n", kStarRules, {"-0", "Inbound"}, true, 3, 75,
       "postvane: {root}etc/POSTVANE.CFG:5: POP3TYP: unknown key (did you mean POP3TYPE?)\n", "4.3.5"},
      {"Weasel mode keeps its codes: processed", "USERS = joe\n", kStarRules,
       {"-w", "Inbound", "in/m.msg", "in/m.adr"}, false, 2, 2, "", ""},
      {"Weasel mode keeps its codes: failed", "USERS = mary\n", kStarRules,
       {"-w", "Inbound", "in/m.msg", "in/m.adr"}, false, 3, 3,
       "postvane: unknown user joe@localhost: no mailbox \"joe\" among USERS\n", ""},
  };
  // The convention three ways: the original codes, EXITCODES = SYSEXITS (last
  // in the file), and --exit-codes=sysexits over EXITCODES = OS2.
  enum Way { kOs2, kKey, kOption };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out[3];
    for (Way way : {kOs2, kKey, kOption}) {
      SCOPED_TRACE(way == kOs2 ? "OS2" : way == kKey ? "EXITCODES = SYSEXITS" : "--exit-codes=sysexits");
      Site site;
      site.WriteConfig(WithRoot(c.config, site.root()) + (way == kKey    ? "EXITCODES = SYSEXITS\n"
                                                          : way == kOption ? "EXITCODES = OS2\n"
                                                                           : ""));
      site.WriteRules(c.rules);
      site.WriteMessage("m.msg", kMessage);
      site.WriteMessage("m.adr", "carol@remote.test\njoe@localhost\n");
      std::vector<std::string> args = c.args;
      if (way == kOption) args.insert(args.begin(), "--exit-codes=sysexits");
      ProcessResult r = site.Run(args, c.stdin_message ? kMessage : "");
      const bool sysexits = way != kOs2;
      EXPECT_EQ(r.exit_code, sysexits ? c.sysexits_code : c.os2_code);
      // A mail server's line begins with the status code (not in Weasel mode).
      const bool weasel = c.args[0] == "-w";
      std::string err = c.err;
      if (sysexits && !weasel && !err.empty()) err = std::string(c.status) + " " + err;
      EXPECT_EQ(r.err, WithRoot(err, site.root()));
      out[way] = WithoutRoot(r.out, site.root());
      if (sysexits && !weasel) {
        EXPECT_EQ(r.out, "") << "a mail server reads nothing on standard output";
      }
    }
    if (c.args[0] == "-w") {
      EXPECT_EQ(out[kOs2], out[kKey]) << "Weasel mode's standard output differs between the conventions";
    }
  }
}

// --exit-codes= is in force before any file is read, and wins over the
// EXITCODES key: a main configuration that is missing or unreadable, and a
// usage error, end in 75 with one line that names the file and the reason,
// and nothing on standard output. Without it such a run ends as before.
TEST(MailServerE2e, TheConventionOfTheCommandLineHoldsBeforeAnyFileIsRead) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* etc;  // the ETC variable, below the site
    int code;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"-c names a missing file", {"--exit-codes=sysexits", "-c", "{root}etc/MISSING.CFG", "Inbound"}, "etc", 75,
       "4.3.5 postvane: Error opening config file {root}etc/MISSING.CFG: No such file or directory (error 110)\n"},
      {"-c names a directory", {"--exit-codes=SYSEXITS", "-c", "{root}etc", "Inbound"}, "etc", 75,
       "4.3.5 postvane: Error opening config file {root}etc: Permission denied (error 5)\n"},
      {"the search finds nothing: both places named", {"Inbound", "--exit-codes=sysexits"}, "none", 75,
       "4.3.5 postvane: Error opening config file {root}none/POSTVANE.CFG or {exe}POSTVANE.CFG: "
       "No such file or directory (error 110)\n"},
      {"a usage error", {"--exit-codes=sysexits", "-t"}, "none", 75,
       "4.3.5 postvane: option -t needs a value; see postvane --help\n"},
      {"an unknown convention is a usage error under the file's", {"--exit-codes=sysexit", "Inbound"}, "etc", 75,
       "4.3.5 postvane: --exit-codes= takes sysexits or os2; see postvane --help\n"},
      {"os2 wins over EXITCODES = SYSEXITS", {"--exit-codes=os2", "-c", "{root}etc/MISSING.CFG", "Inbound"}, "etc",
       3, "postvane: Error opening config file {root}etc/MISSING.CFG: No such file or directory (error 110)\n"},
      {"without the option a missing file ends with 3", {"-c", "{root}etc/MISSING.CFG", "Inbound"}, "etc", 3,
       "postvane: Error opening config file {root}etc/MISSING.CFG: No such file or directory (error 110)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("USERS = joe\nEXITCODES = SYSEXITS\n");
    site.WriteRules(kStarRules);
    site.env()["ETC"] = site.root() + c.etc;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(WithRoot(arg, site.root()));
    ProcessResult r = site.Run(args, kMessage);
    EXPECT_EQ(r.exit_code, c.code);
    std::string err = WithRoot(c.err, site.root());
    const size_t exe = err.find("{exe}");
    if (exe != std::string::npos) {
      const std::string binary = POSTVANE_BINARY;
      err.replace(exe, 5, binary.substr(0, binary.rfind('/') + 1));
    }
    EXPECT_EQ(r.err, err);
    if (c.code == 75) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.substr(0, 27), "Postvane/2 Version 0.5.9a\r\n");
    }
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{});
  }
}

// A misspelled block name: the original codes report it to the postmaster;
// under sysexits the mail server defers the message and nobody else is told,
// unless -0 makes the run report success: then the report is the only notice.
TEST(MailServerE2e, UnknownBlockIsReportedUnlessTheMailServerKeepsTheMessage) {
  struct Case {
    const char* name;
    const char* exitcodes;
    bool zero;
    int code;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"OS2", "", false, 1, true},
      {"SYSEXITS", "EXITCODES = SYSEXITS\n", false, 75, false},
      {"SYSEXITS with -0", "EXITCODES = SYSEXITS\n", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(std::string("USERS = joe\n") + c.exitcodes);
    site.WriteRules(kStarRules);
    std::vector<std::string> args = {"-t", "joe@localhost", "Inbund"};
    if (c.zero) args.insert(args.begin(), "-0");
    ProcessResult r = site.Run(args, kMessage);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(site.Files("mail"), c.reported ? std::vector<std::string>{"postmaster"} : std::vector<std::string>{});
    if (c.reported) {
      EXPECT_NE(site.Read("mail/postmaster").find("Destination unknown."), std::string::npos);
    }
    EXPECT_EQ(site.LogTexts(), "Cfg=? From=carol@remote.test To=joe@localhost Size=65 Stat=Bad\n");
    EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  }
}

// One notice per failure: when the run ends in 67 or 75 the mail server
// bounces or retries, and the run writes no report of its own (else every
// retry would report again); its log line stays. When the run ends in 0
// (-0) or under the original codes, the report is written as always.
TEST(MailServerE2e, AFailureTheMailServerIsToldOfGetsNoReportOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* exitcodes;
    int code;
    bool reported;
  };
  const char* unknown_rule = "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = mary\n";
  const std::vector<Case> cases = {
      {"OS2: reported", {"-t", "joe@localhost", "Inbound"}, "", 1, true},
      {"SYSEXITS: deferred, no report", {"-t", "joe@localhost", "Inbound"}, "EXITCODES = SYSEXITS\n", 75, false},
      {"--exit-codes=sysexits: deferred, no report",
       {"--exit-codes=sysexits", "-t", "joe@localhost", "Inbound"}, "", 75, false},
      {"SYSEXITS with -0: the report is the only notice", {"-0", "-t", "joe@localhost", "Inbound"},
       "EXITCODES = SYSEXITS\n", 0, true},
      {"Weasel mode keeps its reports", {"-w", "Inbound", "in/m.msg", "in/m.adr"}, "EXITCODES = SYSEXITS\n", 3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(std::string("USERS = joe\n") + c.exitcodes);
    site.WriteRules(unknown_rule);
    site.WriteMessage("m.msg", kMessage);
    site.WriteMessage("m.adr", "carol@remote.test\njoe@localhost\n");
    ProcessResult r = site.Run(c.args, c.args[0] == "-w" ? "" : kMessage);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(site.Files("mail"), c.reported ? std::vector<std::string>{"postmaster"} : std::vector<std::string>{});
    if (c.reported) {
      EXPECT_NE(site.Read("mail/postmaster").find("Unknown user \"mary\"."), std::string::npos);
    }
    EXPECT_NE(site.LogTexts().find(" Stat=Bad\n"), std::string::npos) << site.LogTexts();
  }
}

// A fatal error after standard input was captured: the original codes keep
// the capture in SPOOLDIR (it is the only copy the run holds); under sysexits
// the run says "try again", the mail server keeps the message, and the
// capture goes so that retries do not pile copies up.
TEST(MailServerE2e, DeferredRunLeavesNoCaptureOfStandardInput) {
  for (bool sysexits : {false, true}) {
    SCOPED_TRACE(sysexits ? "SYSEXITS" : "OS2");
    Site site;
    site.WriteConfig("CONFIGFILE = " + site.root() + "etc/NONE.CFG\n" + (sysexits ? "EXITCODES = SYSEXITS\n" : ""));
    ProcessResult r = site.Run({"Inbound"}, kMessage);
    EXPECT_EQ(r.exit_code, sysexits ? 75 : 3);
    std::vector<std::string> spool = site.Files("spool");
    if (sysexits) {
      EXPECT_EQ(spool, std::vector<std::string>{});
    } else {
      // The capture, beside the run's lock file that records it as kept.
      EXPECT_EQ(site.Read("spool/" + KeptCapture(site)), kMessage);
    }
  }
}

// SIGTERM (a mail server's time limit) while a run from standard input waits
// for a held mailbox: under sysexits the mail server keeps the message, so
// the capture goes with the run (under the original codes it stays).
TEST(MailServerE2e, TerminationUnderSysexitsLeavesNoCapture) {
  // A program's working copy is a file (a copy for the mailbox alone is
  // held in memory), so a run that waits for the mailbox after the program
  // holds a file in SPOOLDIR beside the capture it holds in memory.
  Site site("USERS = joe\nEXITCODES = SYSEXITS\nXLAT = ALT-KOI\n");
  site.WriteRules("CONFIG = Inbound\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = /bin/true %F\n"
                  "ACTION = POP3\nTARGET = *\n");
  site.dir().Write("mail/joe", "");
  HeldFile held(site.MailDir() + "joe");
  ASSERT_TRUE(held.held());
  ProcessSpec spec;
  spec.args = {"-t", "joe@localhost", "Inbound"};
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun run(spec, site.WriteMessage("stdin.msg", kMessage));
  ASSERT_TRUE(run.started());
  // The whole capture (held in memory) and the working copy: the run goes
  // on to the mailbox and waits there.
  ASSERT_TRUE(run.WaitUntilIn(72)) << "the run never reached the mailbox";
  ASSERT_FALSE(site.Files("spool").empty()) << "no working copy";
  run.Signal(SIGTERM);
  bool timed_out = false;
  ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  EXPECT_EQ(site.Read("mail/joe"), "");
}

// A main configuration whose error comes before its LOGFILE line: the entry
// goes to the default log, as always, and also to the site's log, which the
// mail user can write and the administrator reads.
TEST(MailServerE2e, MainConfigurationErrorIsLoggedInTheSitesLogToo) {
  Site site;
  site.dir().Write("etc/POSTVANE.CFG", "POP3TYP = POP3D\nLOGFILE = " + site.root() + "site.log\n");
  ProcessResult r = site.Run({"Inbound"}, kMessage);
  EXPECT_EQ(r.exit_code, 3);
  const std::string entry = "FATAL ERROR: Config file " + site.root() + "etc/POSTVANE.CFG - error in line 1\r\n";
  for (const char* log : {"c/Postvane.Log", "site.log"}) {
    SCOPED_TRACE(log);
    std::string text = site.Read(log);
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text.substr(20), entry);
  }
}

// A site's log that cannot be written gives way to the default log, which
// then holds the entry once.
TEST(MailServerE2e, MainConfigurationErrorIsLoggedOnceWhenTheSitesLogCannotBeWritten) {
  Site site;
  site.dir().Write("etc/POSTVANE.CFG", "POP3TYP = POP3D\nLOGFILE = " + site.root() + "nowhere/site.log\n");
  ProcessResult r = site.Run({"Inbound"}, kMessage);
  EXPECT_EQ(r.exit_code, 3);
  const std::string text = site.Read("c/Postvane.Log");
  ASSERT_GT(text.size(), 20u);
  EXPECT_EQ(text.substr(20), "FATAL ERROR: Config file " + site.root() + "etc/POSTVANE.CFG - error in line 1\r\n");
}

}  // namespace
}  // namespace pv::test
