// Per recipient, a message is routed by one rule run after another over the
// same block; the runs after the first pass the rules whose FROM list no
// sender matches without walking them, and must end exactly as walking them
// would: the rule after them holds what they left in force (TO list, ACTION,
// SIZE, HEADER conditions), a MASQUERADE among them still applies, and the
// deliveries and log lines are those of every recipient's full walk.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: u1@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body\r\n";

// `count` rules that no sender of the message matches, each ending in
// `tail` (the lines after its FROM line).
std::string RulesThatFail(int count, const std::string& tail) {
  std::string rules;
  for (int i = 0; i < count; ++i) rules += "FROM = nobody" + std::to_string(i) + "@elsewhere.test\n" + tail;
  return rules;
}

std::string LogOf(const std::string& from, const char* size, std::initializer_list<const char*> extra = {}) {
  std::string log;
  for (const char* to : {"u1", "u2", "u3"}) {
    log += "Cfg=Main From=" + from + " To=" + to + "@localhost Size=" + size + " Stat=Ok\n";
    for (const char* line : extra) log += std::string(line) + "\n";
  }
  return log;
}

TEST(RuleSkipsE2e, LaterRecipientsPassTheRulesNoSenderMatchesAndEndAsAFullWalkWould) {
  struct Case {
    const char* name;
    std::string rules;
    const char* boxes;  // "u1=1 joe=0"
    std::string log;
  } cases[] = {
      {"the rule after them matches with their TO list",
       RulesThatFail(3, "TO = u*@LOCALS\nACTION = POP3\nTARGET = joe\n") + "FROM = *\nTARGET = *\n",
       "u1=1 u2=1 u3=1 joe=0", LogOf("carol@remote.test", "72")},
      {"the rule after them carries out their ACTION",
       RulesThatFail(3, "TO = *\nACTION = POP3\nTARGET = ann\n") + "FROM = *\nTARGET = joe\n",
       "joe=3 ann=0", LogOf("carol@remote.test", "72")},
      {"their SIZE holds for the rule after them, until it is lifted",
       RulesThatFail(3, "TO = *\nSIZE = 10\nACTION = POP3\nTARGET = ann\n") +
           "FROM = *\nTARGET = joe\nSIZE = *\nTARGET = bob\n",
       "joe=0 ann=0 bob=3", LogOf("carol@remote.test", "72")},
      {"their HEADER condition holds for the rule after them",
       RulesThatFail(3, "TO = *\nHEADER = Subject ^hi$\nACTION = POP3\nTARGET = ann\n") + "FROM = *\nTARGET = joe\n",
       "joe=3 ann=0", LogOf("carol@remote.test", "72", {"Cond=HEADER:Subject Line=14 Value=\"hi\""})},
      {"a MASQUERADE among them applies to the next rule that holds",
       RulesThatFail(2, "TO = *\nACTION = POP3\nTARGET = ann\n") +
           "FROM = nobody@elsewhere.test\nMASQUERADE = boss@example.org\nTARGET = ann\n" +
           RulesThatFail(2, "TARGET = ann\n") + "FROM = *\nTARGET = joe\n",
       "joe=3 ann=0", LogOf("boss@example.org", "71")},
      {"a STOP after one of them does nothing",
       RulesThatFail(3, "TO = *\nACTION = POP3\nTARGET = ann\nSTOP = yes\n") + "FROM = *\nTARGET = joe\n",
       "joe=3 ann=0", LogOf("carol@remote.test", "72")},
      {"a rule that applies between them: the rules after it are passed too",
       "FROM = *\nTO = u2@*\nACTION = POP3\nTARGET = bob\n" + RulesThatFail(3, "TO = *\nTARGET = ann\n") +
           "FROM = *\nTO = *\nTARGET = joe\n",
       "bob=1 joe=3 ann=0", LogOf("carol@remote.test", "72")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("USERS = u1 u2 u3 joe ann bob\nLOCALS = localhost\n");
    site.WriteRules("CONFIG = Main\n" + c.rules);
    ProcessResult r = site.Run({"-t", "u1@localhost", "-t", "u2@localhost", "-t", "u3@localhost", "Main",
                                site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string expected = c.boxes;
    static const std::regex kItem(R"((\w+)=(\d+))");
    for (auto it = std::sregex_iterator(expected.begin(), expected.end(), kItem); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(site.MessagesIn((*it)[1]), std::stoi((*it)[2])) << (*it)[1];
    }
    EXPECT_EQ(site.LogTexts(), c.log);
  }
}

}  // namespace
}  // namespace pv::test
