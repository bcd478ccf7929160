// End-to-end behaviour of rule lines and local recipients.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/site.h"

namespace pv::test {
namespace {

// Separator lines carry the time of delivery, so a test can't know their bytes in advance. Putting
// a fixed FROM line in their place lets a whole box be compared. A separator in another format
// stays as it is, and the comparison or count that uses it then fails.
std::string Stamped(const std::string& bytes) {
  // Static, so the pattern is compiled on the first call and reused by later ones.
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  return std::regex_replace(bytes, kFromLine, "FROM\r\n");
}

// How many messages a POP3D mailbox holds.
int Count(const Site& site, const std::string& box) {
  // The search is case-sensitive, so the message's own "From: " header isn't counted as a
  // separator. Empty text gives 0.
  std::string text = Stamped(site.Read("mail/" + box));
  int n = 0;
  for (size_t at = text.find("FROM\r\n"); at != std::string::npos; at = text.find("FROM\r\n", at + 1)) ++n;
  return n;
}

// The 88 bytes lie between the two SIZE limits used below, 10 and 1K. The To line names two
// recipients, yet one TARGET under TO = * is expected to deliver a single copy.
const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost, ann@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body\r\n";

struct RuleCase {
  const char* name;
  const char* rules;       // after "CONFIG = Main"
  // A box that a case leaves out of this list is not checked.
  const char* expected;    // "joe=1 ann=0 ..." mailbox counts
  // 1 where no rule applied to the message; 0 once one did, even if it put nothing in a box, as
  // with a missing ACTION or the null target.
  int exit_code;
};

TEST(RulesE2e, RuleLinesAndTheirEffects) {
  // Conditions and ACTION stay in force after a TARGET until a later line changes them. With SIZE
  // = 10 the 88-byte message misses joe; SIZE = * then lets it reach ann under the same FROM, TO
  // and ACTION.
  const RuleCase cases[] = {
      {"to without from never applies", "TO = *\nACTION = POP3\nTARGET = joe\n", "joe=0", 1},
      {"from alone with no to never applies", "FROM = *\nACTION = POP3\nTARGET = joe\n", "joe=0", 1},
      {"a target before any condition does not apply", "ACTION = POP3\nTARGET = joe\n", "joe=0", 1},
      {"no action counts as handled", "FROM = *\nTO = *\nTARGET = joe\n", "joe=0", 0},
      {"two targets share one rule",
       "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nTARGET = ann\n", "joe=1 ann=1", 0},
      {"stop after a target that applied ends the run",
       "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nSTOP = no\nTARGET = ann\n", "joe=1 ann=0", 0},
      {"stop after a target that did not apply is ignored",
       "FROM = nobody@*\nTO = *\nACTION = POP3\nTARGET = joe\nSTOP = yes\nFROM = *\nTARGET = ann\n",
       "joe=0 ann=1", 0},
      {"stop after another line is ignored",
       "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = POP3\nSTOP = yes\nTARGET = ann\n",
       "joe=1 ann=1", 0},
      {"the first from after a target replaces the list",
       "FROM = carol@*\nTO = *\nACTION = POP3\nTARGET = joe\nFROM = nobody@*\nTARGET = ann\n",
       "joe=1 ann=0", 0},
      {"from lines before a target add up",
       "FROM = nobody@*\nFROM = carol@*\nTO = *\nACTION = POP3\nTARGET = joe\n", "joe=1", 0},
      {"patterns ignore letter case", "FROM = CAROL@REMOTE.TEST\nTO = JOE@*\nACTION = POP3\nTARGET = joe\n",
       "joe=1", 0},
      {"a domain pattern", "FROM = remote.test\nTO = *\nACTION = POP3\nTARGET = joe\n", "joe=1", 0},
      {"size below the limit applies", "FROM = *\nTO = *\nSIZE = 1K\nACTION = POP3\nTARGET = joe\n", "joe=1", 0},
      {"size above the limit does not, the next target re-evaluates",
       "FROM = *\nTO = *\nSIZE = 10\nACTION = POP3\nTARGET = joe\nSIZE = *\nTARGET = ann\n",
       "joe=0 ann=1", 0},
      {"null delivers nothing and reports nothing", "FROM = *\nTO = *\nACTION = POP3\nTARGET = null\n",
       "joe=0", 0},
      {"the same name twice delivers twice", "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe JOE\n",
       "joe=2", 0},
      {"all skips the special entries", "FROM = *\nTO = *\nACTION = POP3\nTARGET = ALL\n",
       "joe=1 ann=1 All=0 Forward=0", 0},
      {"star takes the matched recipient's local part",
       "FROM = *\nTO = ann@*\nACTION = POP3\nTARGET = *\n", "joe=0 ann=1", 0},
      {"a rule alias is used once, before the to test",
       "FROM = *\nALIAS = bob@localhost joe@localhost\nTO = bob@*\nACTION = POP3\nTARGET = ann\n",
       "ann=1 joe=0", 0},
  };
  for (const RuleCase& c : cases) {
    // A new site for each case, so counts start from empty boxes. All and Forward are listed as
    // users so that the ALL case can show them being passed over.
    Site site("USERS = joe ann All Forward\n");
    site.WriteRules(std::string("CONFIG = Main\n") + c.rules);
    std::string message = site.WriteMessage("a.msg", kMessage);
    ProcessResult r = site.Run({"Main", message});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    // The regex iterators point into this string, so it needs a name and must outlive the loop.
    std::string expected = c.expected;
    std::regex item(R"((\w+)=(\d+))");
    for (auto it = std::sregex_iterator(expected.begin(), expected.end(), item);
         it != std::sregex_iterator(); ++it) {
      // "joe=1 ann=0" gives two checks: joe holds 1 message, ann holds 0.
      EXPECT_EQ(Count(site, (*it)[1]), std::stoi((*it)[2])) << c.name << ": " << (*it)[1];
    }
  }
}

// A value without "@" replaces the domain and keeps the local part; one with "@" replaces the
// whole address. The display name stays. A domain that differs just in letter case leaves the
// header as it was, while the log shows the rule's spelling.
TEST(RulesE2e, MasqueradeForms) {
  struct Case {
    const char* masquerade;
    const char* from_line;
    const char* logged;
  } cases[] = {
      {"example.org", "From: Carol <carol@example.org>", "carol@example.org"},
      {"boss@example.org", "From: Carol <boss@example.org>", "boss@example.org"},
      {"REMOTE.TEST", "From: Carol <carol@remote.test>", "carol@REMOTE.TEST"},  // not changed
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nMASQUERADE = ") + c.masquerade +
                    "\nACTION = POP3\nTARGET = joe\n");
    std::string message = site.WriteMessage("a.msg", kMessage);
    ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);
    std::string box = Stamped(site.Read("mail/joe"));
    // The whole box is compared, so a change to a line other than From would fail too.
    EXPECT_EQ(box, std::string("FROM\r\n") + c.from_line + "\r\nTo: joe@localhost, ann@localhost\r\n"
                       "Subject: hi\r\n\r\nbody\r\n")
        << c.masquerade;
    // The space after the address marks its end; without it a longer logged address would also
    // match.
    EXPECT_NE(site.LogTexts().find(std::string("From=") + c.logged + " "), std::string::npos)
        << site.LogTexts();
  }
}

TEST(RulesE2e, PostmasterRecipientsAndEntriesWithDomains) {
  Site site("USERS = joe postmaster\nPOSTMASTERS = root@example.org hostmaster\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  std::string message =
      site.WriteMessage("a.msg", "From: a@b\r\nTo: PostMaster@anywhere.test\r\n\r\nx\r\n");
  ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);
  EXPECT_EQ(Count(site, "root"), 1);
  EXPECT_EQ(Count(site, "hostmaster"), 1);
  EXPECT_EQ(Count(site, "postmaster"), 0);
}

TEST(RulesE2e, ForwardIsAnUnknownUserOnlyUnderWeasel) {
  for (const char* type : {"WEASEL", "POP3D"}) {
    Site site(std::string("USERS = forward\nPOP3TYPE = ") + type + "\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = forward\n");
    std::string message = site.WriteMessage("a.msg", kMessage);
    // Under WEASEL the target fails as unknown and the run ends with 1; under POP3D the same name
    // is an ordinary mailbox.
    int expected = std::string(type) == "WEASEL" ? 1 : 0;
    EXPECT_EQ(site.Run({"Main", message}).exit_code, expected) << type;
  }
}

TEST(RulesE2e, NoLogListAndSwitchSuppressTheRunLine) {
  // The list says main, the rule file MAIN and the command line Main, so the names have to match
  // without regard to case.
  Site site("USERS = joe\nNOLOG = main\n");
  site.WriteRules("CONFIG = MAIN\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  std::string message = site.WriteMessage("a.msg", kMessage);
  ASSERT_EQ(site.Run({"Main", message}).exit_code, 0);
  EXPECT_EQ(site.LogTexts(), "");
  // This site has no NOLOG line, which leaves the -n switch as the one cause of the silence.
  Site other("USERS = joe\n");
  other.WriteRules("CONFIG = MAIN\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  message = other.WriteMessage("a.msg", kMessage);
  ASSERT_EQ(other.Run({"-n", "main", message}).exit_code, 0);
  EXPECT_EQ(other.LogTexts(), "");
  // The same site without -n does log, and the line shows the name as the rule file spells it, not
  // as typed.
  ASSERT_EQ(other.Run({"main", message}).exit_code, 0);
  EXPECT_NE(other.LogTexts().find("Cfg=MAIN "), std::string::npos);
}

TEST(RulesE2e, NoMatchingBlockReadsTheWholeFileAndReports) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  // With no block found there is no configuration name to log, so a question mark takes its place;
  // sender and recipient still come from the message.
  EXPECT_NE(site.LogTexts().find("Cfg=? From=carol@remote.test To=joe@localhost"), std::string::npos)
      << site.LogTexts();
}

TEST(RulesE2e, BuiltMailFromStandardInput) {
  Site site("USERS = postmaster\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = postmaster\n");
  // No recipient is given: the built mail goes to postmaster, with the subject from -s and
  // standard input as its body.
  ProcessResult r = site.Run({"-b", "-s", "Nightly report", "Main"}, "all good\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string box = Stamped(site.Read("mail/postmaster"));
  // The match covers the whole box, so an extra header would fail. The day of the month may have
  // one digit.
  EXPECT_TRUE(std::regex_match(box, std::regex("FROM\r\nDate: \\w{3}, \\d{1,2} \\w{3} \\d{4} "
                                               "\\d\\d:\\d\\d:\\d\\d \\+0000\r\nFrom: Postvane@localhost\r\n"
                                               "To: postmaster\r\nSubject: Nightly report\r\n\r\n"
                                               "all good\r\n")))
      << box;
}

}  // namespace
}  // namespace pv::test
