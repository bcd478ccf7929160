// End-to-end deliveries into the Linux layouts: the built binary, a site of
// its own, exact bytes of users' mailboxes, postmasters' mailboxes and the
// reports written straight into them.
#include <gtest/gtest.h>

#include <algorithm>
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

// A message that names no sender, in a file or on standard input, gets
// the envelope line every Linux delivery agent writes for it.
TEST(MboxE2e, AMessageWithoutASenderComesFromMailerDaemon) {
  const std::string message = "To: joe@localhost\nSubject: hi\n\nbody line\n";
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "a message file");
    Site site("USERS = joe\nPOP3TYPE = MBOX\n");
    site.WriteRules(kRules);
    const ProcessResult run =
        from_stdin ? site.Run({"Main"}, message) : site.Run({"Main", site.WriteMessage("a.msg", message)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(Normalized(site.Read("mail/joe")), "From MAILER-DAEMON <date>\n" + message + "\n");
  }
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

// ---------------------------------------------------------------- MAILDIR

// The messages in a Maildir's new/, in the order of their names (the
// seconds and microseconds of their delivery come first).
std::vector<std::string> NewMessages(const Site& site, const std::string& maildir) {
  std::vector<std::string> messages;
  for (const std::string& name : site.Files(maildir + "/new")) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+\.M\d+P\d+R\d+\.[^/:]+,S=\d+)"))) << name;
    messages.push_back(site.Read(maildir + "/new/" + name));
  }
  return messages;
}

TEST(MaildirE2e, UsersMaildirHoldsEveryMessageAsItCame) {
  Site site("USERS = joe joe/Lists\nPOP3TYPE = MAILDIR\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n"
                  "CONFIG = Lists\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe/Lists\n");
  const std::string own = "From alice@elsewhere.test Mon Dec  7 09:05:03 2026\n" + Lf(kMessage);
  EXPECT_EQ(site.Run({"Main", site.WriteMessage("a.msg", kMessage)}).exit_code, 0);
  EXPECT_EQ(site.Run({"Main", site.WriteMessage("b.msg", own)}).exit_code, 0);
  EXPECT_EQ(site.Run({"Lists", site.WriteMessage("c.msg", kMessage)}).exit_code, 0);
  std::vector<std::string> inbox = NewMessages(site, "mail/joe");
  std::sort(inbox.begin(), inbox.end());
  EXPECT_EQ(inbox, (std::vector<std::string>{Lf(kMessage), kMessage}));
  EXPECT_EQ(NewMessages(site, "mail/joe/.Lists"), std::vector<std::string>{kMessage});
  EXPECT_EQ(site.Files("mail/joe/.Lists"), std::vector<std::string>{"maildirfolder"});
  EXPECT_EQ(site.Files("mail/joe/tmp"), std::vector<std::string>{});
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

TEST(MaildirE2e, ReportsGoStraightIntoThePostmastersMaildir) {
  for (const bool file_mode : {false, true}) {
    SCOPED_TRACE(file_mode ? "FILE" : "BODY");
    Site site(std::string("USERS = joe\nPOP3TYPE = MAILDIR\n") + (file_mode ? "ERRPOSTMASTER = FILE\n" : ""));
    site.WriteRules(kHalfFailingRules);
    EXPECT_EQ(site.Run({"Main", site.WriteMessage("a.msg", kMessage)}).exit_code, 1);
    EXPECT_EQ(NewMessages(site, "mail/joe"), std::vector<std::string>{kMessage});
    const std::vector<std::string> reports = NewMessages(site, "mail/postmaster");
    ASSERT_EQ(reports.size(), 1u);
    // The report keeps its own CR LF line ends and has no envelope line;
    // compared here with LF line ends.
    std::string expected = kReportHead.substr(kReportHead.find('\n') + 1);
    if (file_mode) {
      const std::vector<std::string> saved = site.Files("spool/BAD");
      ASSERT_EQ(saved.size(), 1u);
      expected += "Message file: " + site.SpoolDir() + "BAD/" + saved[0] + "\n\n" + kTrailer;
    } else {
      expected += "\nOriginal message:\n" + kRuler + Lf(kMessage) + kRuler + "\n" + kTrailer;
    }
    EXPECT_EQ(Normalized(Lf(reports[0])), expected);
    EXPECT_EQ(reports[0], std::regex_replace(reports[0], std::regex("([^\r])\n"), "$1\r\n"))
        << "a line end was changed";
    EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pv::test
