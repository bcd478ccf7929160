// The routing file and the list files its rules name are read once per run
// and kept, while every rule run (per recipient, nested FORWARD runs) walks
// them as if it read the file from its start: the same deliveries, log lines
// and errors, at the same moment.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

// The lines come to 33 + 19 + 13 + 2 + 6 = 73 bytes, the Size that the log lines below expect, so
// a change to this text has to be carried over there.
const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body\r\n";

// Gives one -t pair per name: {"joe", "ann"} becomes -t joe@localhost -t ann@localhost. The
// callers still put the block name in front and the message file at the end.
std::vector<std::string> Recipients(std::initializer_list<const char*> names) {
  std::vector<std::string> args;
  for (const char* name : names) {
    args.push_back("-t");
    args.push_back(std::string(name) + "@localhost");
  }
  return args;
}

// Each of the five recipients runs Main, whose FORWARD runs Copy once for joe@localhost, which
// makes the ten rule runs. Both blocks name senders.lst, so a list kept only per block or per run
// would show up as a second open. The matching sender is the second line of that list: a run that
// went on from where the last one stopped, not from the start, would miss it and deliver nothing.
TEST(ReadOnceE2e, TenRuleRunsOpenTheRoutingFileAndEachListFileOnce) {
  if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is missing");
  Site site("USERS = u1 u2 u3 u4 u5 joe\nLOCALS = localhost\n");
  site.dir().Write("etc/senders.lst", "nobody@*\ncarol@remote.test\n");
  site.dir().Write("etc/boxes.lst", "joe\n");
  site.dir().Write("etc/copies.lst", "joe@localhost\n");
  site.WriteRules(
      "CONFIG = Main\n"
      "FROM = %senders.lst\n"
      "TO = *@LOCALS\n"
      "ACTION = POP3\n"
      "TARGET = *\n"
      "ACTION = FORWARD\n"
      "TARGET = Copy %copies.lst\n"
      "CONFIG = Copy\n"
      "FROM = %senders.lst\n"
      "TO = *\n"
      "ACTION = POP3\n"
      "TARGET = %boxes.lst\n");
  std::vector<std::string> args = Recipients({"u1", "u2", "u3", "u4", "u5"});
  args.insert(args.begin(), "Main");
  args.push_back(site.WriteMessage("a.msg", kMessage));
  SystemCallTrace trace = TraceRun(site, args, "", "openat,getdents64");
  ASSERT_EQ(trace.result.exit_code, 0) << trace.result.out;

  // Five runs of Main, each with a nested run of Copy: every one delivered.
  for (const char* box : {"u1", "u2", "u3", "u4", "u5"}) EXPECT_EQ(site.MessagesIn(box), 1) << box;
  EXPECT_EQ(site.MessagesIn("joe"), 5);
  EXPECT_EQ(site.LogTexts(),
            "Cfg=Main From=carol@remote.test To=u1@localhost Size=73 Stat=Ok\n"
            "Cfg=Main From=carol@remote.test To=u2@localhost Size=73 Stat=Ok\n"
            "Cfg=Main From=carol@remote.test To=u3@localhost Size=73 Stat=Ok\n"
            "Cfg=Main From=carol@remote.test To=u4@localhost Size=73 Stat=Ok\n"
            "Cfg=Main From=carol@remote.test To=u5@localhost Size=73 Stat=Ok\n");

  // The path is resolved first so that a symbolic link above the temporary directory cannot keep
  // the traced calls from matching.
  const std::string etc = RealPath(site.dir().At("etc"));
  std::string all;
  for (const std::string& call : trace.calls) all += call + "\n";
  for (const char* file : {"POSTVAN2.CFG", "senders.lst", "boxes.lst", "copies.lst"}) {
    int opens = 0;
    for (const std::string& call : trace.InDirectory("openat", etc)) {
      // The slash and the closing quote make the whole last path component match. A failed open,
      // which strace shows as = -1, reads nothing and is not counted.
      if (call.find("/" + std::string(file) + "\"") != std::string::npos && call.find("= -1") == std::string::npos) {
        ++opens;
      }
    }
    EXPECT_EQ(opens, 1) << file << "\n" << all;
  }
  // Neither SPOOLDIR nor MAILDIR is listed more than once in the run.
  for (const std::string& directory : {site.SpoolDir(), site.MailDir()}) {
    int listings = 0;
    for (const std::string& call : trace.calls) {
      // Listing a directory ends with a getdents64 call that returns 0, so only calls that
      // returned entries count. A small directory comes back in one such call, which makes the
      // count equal to the number of listings.
      if (call.rfind("getdents64(", 0) == 0 && call.find("<" + RealPath(directory) + ">") != std::string::npos &&
          call.find(") = 0") == std::string::npos) {
        ++listings;
      }
    }
    // An upper bound, unlike the exact count for the files above: a run that never lists the
    // directory passes too.
    EXPECT_LE(listings, 1) << directory << "\n" << all;
  }
}

// What a later rule run reaches for the first time is read and checked when
// it gets there, after what the earlier runs delivered, as when every run
// read the file anew.
TEST(ReadOnceE2e, ALaterRunMeetsItsErrorsWhereItReachesThem) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<std::string> recipients;
    int exit_code;
    const char* boxes;   // "joe=1 ann=0"
    const char* output;  // a text the console report holds, empty: none
  } cases[] = {
      {"the second recipient's run reaches a list file that is not there",
       "CONFIG = Main\nFROM = *\nTO = joe@*\nACTION = POP3\nTARGET = joe\nSTOP = yes\n"
       "FROM = *\nTO = *\nALIAS = %missing.lst\nTARGET = ann\n",
       Recipients({"joe", "ann"}), 3, "joe=1 ann=0", "Cannot open file (1) missing.lst"},
      {"a list file read by the first run serves the second",
       "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = %boxes.lst\n",
       Recipients({"joe", "ann"}), 0, "joe=2 ann=2", ""},
      {"a FORWARD to a block after a malformed line ends the run at that line",
       "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = FORWARD\nTARGET = Late ann@localhost\n"
       "CONFIG = Other\nbroken line\nCONFIG = Late\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ann\n",
       Recipients({"joe"}), 3, "joe=1 ann=0", "error in line 9"},
      {"a FORWARD to a later block while the run goes on",
       "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = FORWARD\nTARGET = Late ann@localhost\n"
       "ACTION = POP3\nTARGET = bob\nCONFIG = Late\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ann\n",
       Recipients({"joe"}), 0, "joe=1 ann=1 bob=1", ""},
      {"a faulty line after the processed part is never read",
       "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nCONFIG = Other\nbroken line\n",
       Recipients({"joe", "ann"}), 0, "joe=2", ""},
      {"a block the file lacks: the whole file is checked, by the first run",
       "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nFRUM = *\n",
       Recipients({"joe", "ann"}), 3, "joe=0", "error in line 6"},
      {"a MASQUERADE in one recipient's run does not carry over to the next",
       "CONFIG = Main\nFROM = carol@*\nTO = joe@*\nMASQUERADE = boss@example.org\nACTION = POP3\nTARGET = joe\n"
       "FROM = boss@*\nTO = *\nTARGET = ann\n",
       Recipients({"joe", "ann"}), 1, "joe=1 ann=1", ""},
      {"only the first of two blocks of one name, in every run",
       "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n"
       "CONFIG = MAIN\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ann\n",
       Recipients({"joe", "ann"}), 0, "joe=2 ann=0", ""},
  };
  for (const Case& c : cases) {
    // A new site for each case starts all mailboxes at zero. The list file missing.lst is left
    // unwritten on purpose, since one case depends on its absence.
    Site site("USERS = joe ann bob\nLOCALS = localhost\n");
    site.dir().Write("etc/boxes.lst", "joe\nann\n");
    site.WriteRules(c.rules);
    std::vector<std::string> args = c.recipients;
    args.insert(args.begin(), "Main");
    args.push_back(site.WriteMessage("a.msg", kMessage));
    ProcessResult r = site.Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    const std::string expected = c.boxes;
    static const std::regex kItem(R"((\w+)=(\d+))");
    // "joe=1 ann=0" gives two matches, each checked as mailbox name and message count. A mailbox
    // that the text does not name is not checked.
    for (auto it = std::sregex_iterator(expected.begin(), expected.end(), kItem); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(site.MessagesIn((*it)[1]), std::stoi((*it)[2])) << c.name << ": " << (*it)[1];
    }
    if (*c.output != '\0') {
      EXPECT_NE(r.out.find(c.output), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace pv::test
