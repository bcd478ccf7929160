// End-to-end deliveries into the Linux layouts: the built binary, a site of
// its own, exact bytes of users' mailboxes, postmasters' mailboxes and the
// reports written straight into them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

const char kRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *@LOCALS\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

// Main delivers to joe and fails for nobody, which reports to the postmaster.
const char kHalfFailingRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = joe\n"
    "ACTION = POP3\n"
    "TARGET = nobody\n";

const std::string kMessage =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "From the top:\r\n"
    "body line\r\n";

const std::string kTrailer = " * Postvane/2 Version 0.5.9a\n";
const std::string kRuler = "------------------------\n";

// Every CR LF as LF.
std::string Lf(std::string bytes) { return std::regex_replace(bytes, std::regex("\r\n"), "\n"); }

// The clock readings of mbox envelope lines and Date lines as <date> and DATE.
std::string Normalized(const std::string& bytes) {
  static const std::regex kEnvelope(
      R"((^|\n)(From [^ \n]+ )(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4}\n)");
  static const std::regex kDateLine(
      R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9]\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r?\n)");
  std::string out = std::regex_replace(bytes, kEnvelope, "$1$2<date>\n");
  return std::regex_replace(out, kDateLine, "DATE\n");
}

// The message as an mbox stores it.
const std::string kStored =
    "From: Carol <carol@remote.test>\n"
    "To: joe@localhost\n"
    "Subject: hi\n"
    "\n"
    ">From the top:\n"
    "body line\n";

TEST(MboxE2e, UsersMailboxHoldsEveryMessageInTheMboxForm) {
  Site site("USERS = joe\nPOP3TYPE = MBOX\n");
  site.WriteRules(kRules);
  const std::string message = site.WriteMessage("a.msg", kMessage);
  const std::string own = site.WriteMessage(
      "b.msg", "From alice@elsewhere.test Mon Dec  7 09:05:03 2026\n" + Lf(kMessage));
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 0);
  EXPECT_EQ(site.Run({"Main", own}).exit_code, 0);
  EXPECT_EQ(site.Run({"-f", "bounce@else.test", "Main", message}).exit_code, 0);
  EXPECT_EQ(Normalized(site.Read("mail/joe")),
            "From carol@remote.test <date>\n" + kStored + "\n" +
            "From alice@elsewhere.test <date>\n" + kStored + "\n" +
            "From bounce@else.test <date>\n" + kStored + "\n");
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"joe"});
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

// A report to the postmaster about the unknown user nobody, as an mbox
// stores it, up to its text.
const std::string kReportHead =
    "From Postvane <date>\n"
    "DATE\n"
    "From: Postvane@localhost\n"
    "To: Postmaster@localhost\n"
    "Subject: Mail delivering error\n"
    "\n"
    "\n"
    "Unknown user \"nobody\".\n";

TEST(MboxE2e, ReportsGoStraightIntoThePostmastersMailboxInTheMboxForm) {
  Site site("USERS = joe\nPOP3TYPE = MBOX\n");
  site.WriteRules(kHalfFailingRules);
  const std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  EXPECT_EQ(Normalized(site.Read("mail/joe")), "From carol@remote.test <date>\n" + kStored + "\n");
  EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
            kReportHead + "\nOriginal message:\n" +
                kRuler + kStored + kRuler + "\n" + kTrailer + "\n");
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

TEST(MboxE2e, FileModeReportNamesTheSavedCopy) {
  Site site("USERS = joe\nPOP3TYPE = MBOX\nERRPOSTMASTER = FILE\n");
  site.WriteRules(kHalfFailingRules);
  const std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  const std::vector<std::string> saved = site.Files("spool/BAD");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(site.Read("spool/BAD/" + saved[0]), kMessage);
  EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
            kReportHead + "Message file: " + site.SpoolDir() + "BAD/" + saved[0] + "\n\n" + kTrailer + "\n");
}

}  // namespace
}  // namespace pv::test
