// End-to-end delivery-error reports: the built binary, an unknown user as the
// trigger, exact bytes of every report layout.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

// No site below lists "nobody" among its users, so a message routed by these rules fails and sets
// off a report.
const char kFailingRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = nobody\n";

// Main fails as above; Errors delivers each report to the local part of its
// recipient (the postmaster copy reaches the postmasters).
const char kReroutingRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = nobody\n"
    "CONFIG = Errors\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

// The tests compare this text byte for byte inside the reports and take the logged Size from its
// length, so it can be changed here alone as long as the copies of its header lines in the HEADER
// reports follow.
const std::string kMessage =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";

// Holds the program's version, so the expected reports stop matching when the version changes
// until this line follows.
const std::string kTrailer = " * Postvane/2 Version 0.5.9a\r\n";
const std::string kRuler = "------------------------\r\n";

// A report with its clock readings and its boundary replaced by FROM, DATE
// and <B>; the boundaries found are collected.
std::string Normalized(const std::string& bytes, std::set<std::string>* boundaries = nullptr) {
  // The patterns are strict on purpose of comparison: a line in a wrong format is not replaced,
  // stays in the text and fails the test. The From line has a two-digit day, as in "07", while the
  // Date line has no leading zero, as in "7".
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  static const std::regex kDateLine(
      R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9]\d? [A-Z][a-z]{2} \d{4} )"
      R"(\d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  static const std::regex kBoundary(R"(PV[0-9A-F]{16}\.KoLiBrIk/localhost)");
  // Collects from the raw bytes, since the replacement below makes all boundaries look alike. The
  // set is added to and not cleared, so one set passed to several calls shows whether several
  // reports share a boundary.
  if (boundaries != nullptr) {
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), kBoundary);
         it != std::sregex_iterator(); ++it) {
      boundaries->insert(it->str());
    }
  }
  std::string out = std::regex_replace(bytes, kFromLine, "FROM\r\n");
  out = std::regex_replace(out, kDateLine, "DATE\r\n");
  return std::regex_replace(out, kBoundary, "<B>");
}

// Ends after the Subject line without closing the header: the caller goes on with MIME lines or
// with the empty line. The mailbox "From " line is left out too, and callers put "FROM" in front.
std::string Head(const std::string& to) {
  return "DATE\r\n"
         "From: Postvane@localhost\r\n"
         "To: " + to + "\r\n"
         "Subject: Mail delivering error\r\n";
}

// Runs from the MIME header lines to the start of the first part. The empty line right after the
// delimiter means that this part has no header of its own, so the report text can follow directly.
const std::string kMultipartHead =
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "       boundary=\"<B>\"\r\n"
    "\r\n"
    "This is a MIME-encapsulated message\r\n"
    "\r\n"
    "--<B>\r\n"
    "\r\n";

const std::string kText = "Unknown user \"nobody\".\r\n";

// The report text and section of a plain BODY report.
std::string PlainBody(const std::string& copied) {
  // The first CRLF ends the header and the second is an empty line before the text. The closing
  // ruler follows `copied` directly, so a copy without a final line end has the ruler on its last
  // line.
  return "\r\n\r\n" + kText + "\r\nOriginal message:\r\n" + kRuler + copied + kRuler + "\r\n" +
         kTrailer;
}

TEST(ErrorReportE2e, MultipartBodyReport) {
  Site site("USEMIME = ON\n");
  // POSIX counts TZ offsets westward, so "XYZ-3" is three hours east of UTC and the Date line must
  // end in +0300.
  site.env()["TZ"] = "XYZ-3";
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  ProcessResult r = site.Run({"-c", site.root() + "etc/POSTVANE.CFG", "Main", message});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::string report = site.Read("mail/postmaster");
  std::set<std::string> boundaries;
  EXPECT_EQ(Normalized(report, &boundaries),
            "FROM\r\n" + Head("Postmaster@localhost") + kMultipartHead + kText +
                "\r\n"
                "See original message in next part..\r\n"
                "\r\n" +
                kTrailer +
                "\r\n"
                "--<B>\r\n"
                "Content-Type: message/rfc822\r\n"
                "\r\n" +
                kMessage +
                "\r\n"
                "--<B>--\r\n");
  // The boundary occurs four times, in the header and in three delimiters. Normalizing turns each
  // into <B>, so this count is what proves them equal.
  EXPECT_EQ(boundaries.size(), 1u);
  // Looks at the raw report, because the zone is gone once the Date line has become DATE.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\r\nDate: [^\r]* \+0300\r\n)"))) << report;
  // The log holds one line, for the failed message; delivering the report adds none.
  EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@remote.test To=joe@localhost Size=" +
                                 std::to_string(kMessage.size()) + " Stat=Bad\n");
  EXPECT_TRUE(site.Files("spool").empty());
}

TEST(ErrorReportE2e, MultipartHeaderReportStopsBeforeTheEmptyLine) {
  Site site("USEMIME = ON\nERRPOSTMASTER = HEADER\n");
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  // The copied header ends with its Subject line. The one empty line after it belongs to the
  // closing delimiter, just as in the report with the whole message; a copied header end would
  // show as a second one.
  EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
            "FROM\r\n" + Head("Postmaster@localhost") + kMultipartHead + kText +
                "\r\n"
                "See original message header in next part..\r\n"
                "\r\n" +
                kTrailer +
                "\r\n"
                "--<B>\r\n"
                "Content-Type: message/rfc822\r\n"
                "\r\n"
                "From: Carol <carol@remote.test>\r\n"
                "To: joe@localhost\r\n"
                "Subject: hi\r\n"
                "\r\n"
                "--<B>--\r\n");
}

struct PlainCase {
  const char* name;
  const char* config;
  std::string message;
  std::string expected;  // after the Subject line
};

TEST(ErrorReportE2e, PlainReports) {
  // The 8-bit text is in the body, which a HEADER report leaves out, yet the report still takes
  // over the charset, since the copied fields may depend on it.
  const std::string koi_message =
      "From: carol@remote.test\r\n"
      "Content-Type: text/plain; charset=koi8-r\r\n"
      "\r\n"
      "\xF0\xD2\xC9\xD7\xC5\xD4\r\n";
  const PlainCase cases[] = {
      {"BODY, no charset", "", kMessage, PlainBody(kMessage)},
      {"HEADER with the charset lines", "ERRPOSTMASTER = HEADER\n", koi_message,
       "MIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n"
       "Content-Transfer-Encoding: 8bit\r\n"
       "\r\n\r\n" +
           kText + "\r\nOriginal message header:\r\n" + kRuler +
           "From: carol@remote.test\r\n"
           "Content-Type: text/plain; charset=koi8-r\r\n" +
           kRuler + "\r\n" + kTrailer},
  };
  for (const PlainCase& c : cases) {
    Site site(c.config);
    site.WriteRules(kFailingRules);
    std::string message = site.WriteMessage("a.msg", c.message);
    EXPECT_EQ(site.Run({"Main", message}).exit_code, 1) << c.name;
    EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
              "FROM\r\n" + Head("Postmaster@localhost") + c.expected)
        << c.name;
  }
}

// Even with USEMIME = ON a FILE report has the plain layout: it names a file and has no second
// part to carry.
TEST(ErrorReportE2e, FileReportNamesASavedCopyOfTheMessageAsItArrived) {
  Site site("USEMIME = ON\nERRPOSTMASTER = FILE\n");
  site.WriteRules(kFailingRules);
  const std::string arrived =
      "From carol@remote.test Mon Dec  7 09:05:03 2026\n"
      "From: carol@remote.test\n"
      "Content-Type: text/plain; charset=windows-1251\n"
      "\n"
      "body\nlast";
  // The header lines and the empty line arrive with LF and are saved with CRLF, while the body
  // keeps its bare LF and its missing final line end.
  const std::string saved_bytes =
      "From carol@remote.test Mon Dec  7 09:05:03 2026\r\n"
      "From: carol@remote.test\r\n"
      "Content-Type: text/plain; charset=windows-1251\r\n"
      "\r\n"
      "body\nlast";
  std::string message = site.WriteMessage("a.msg", arrived);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  std::vector<std::string> saved = site.Files("spool/BAD");
  // An ASSERT, because saved[0] is used from here on and must exist.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0], std::regex(R"(\d{1,8}\.MSG)"))) << saved[0];
  EXPECT_EQ(site.Read("spool/BAD/" + saved[0]), saved_bytes);
  EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
            "FROM\r\n" + Head("Postmaster@localhost") +
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=windows-1251\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "\r\n"
                "\r\n" +
                kText + "Message file: " + site.SpoolDir() + "BAD/" + saved[0] + "\r\n" + "\r\n" +
                kTrailer);
}

// With this mailbox type a mailbox is a directory holding one file per message, so the reports are
// looked up by listing it. Both copies are addressed to Postmaster@localhost, not to pm1 or pm2.
TEST(ErrorReportE2e, WeaselMailboxesOfTwoPostmastersShareOneBoundary) {
  Site site("USEMIME = ON\nPOP3TYPE = WEASEL\nPOSTMASTERS = pm1 pm2\n");
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  // Declared outside the loop so that it gathers the boundaries of both reports; a size of 1 at
  // the end means they are the same.
  std::set<std::string> boundaries;
  for (const char* mailbox : {"mail/pm1", "mail/pm2"}) {
    std::vector<std::string> files = site.Files(mailbox);
    ASSERT_EQ(files.size(), 1u) << mailbox;
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{1,8}\.MSG)"))) << files[0];
    std::string report = Normalized(site.Read(std::string(mailbox) + "/" + files[0]), &boundaries);
    EXPECT_EQ(report.substr(0, 6), "FROM\r\n") << mailbox;
    EXPECT_EQ(report.substr(6, Head("Postmaster@localhost").size()), Head("Postmaster@localhost"));
  }
  EXPECT_EQ(boundaries.size(), 1u);
}

TEST(ErrorReportE2e, Pop3dMailboxesOfTwoPostmastersOneNamedWithADomain) {
  Site site("POSTMASTERS = pm1 boss@elsewhere.test\n");
  // Gives one mailbox earlier content, to show that a report is appended after two empty lines,
  // while the new mailbox starts with the report itself.
  site.dir().Write("mail/pm1", "earlier message\r\n");
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  const std::string report = "FROM\r\n" + Head("Postmaster@localhost") + PlainBody(kMessage);
  EXPECT_EQ(Normalized(site.Read("mail/pm1")), "earlier message\r\n\r\n\r\n" + report);
  EXPECT_EQ(Normalized(site.Read("mail/boss")), report);
  EXPECT_EQ(site.Files("mail"), (std::vector<std::string>{"boss", "pm1"}));
}

TEST(ErrorReportE2e, ReroutedCopiesForThePostmasterAndTheSender) {
  // ERRUSER = HEADER gives the sender a shorter report than the postmaster, so the two copies
  // cannot be mistaken for each other. carol has to be a user for her copy to be deliverable.
  Site site("USERS = carol\nERRCFG = Errors\nERRUSER = HEADER\n");
  site.WriteRules(kReroutingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  ProcessResult r = site.Run({"-f", "carol@localhost", "Main", message});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The mailbox delivery adds the "From " line; the report itself starts at
  // its "Date:" line.
  EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
            "FROM\r\n" + Head("Postmaster@localhost") + PlainBody(kMessage));
  EXPECT_EQ(Normalized(site.Read("mail/carol")),
            "FROM\r\n" + Head("carol@localhost") + "\r\n\r\n" + kText +
                "\r\nOriginal message header:\r\n" + kRuler +
                "From: Carol <carol@remote.test>\r\n"
                "To: joe@localhost\r\n"
                "Subject: hi\r\n" +
                kRuler + "\r\n" + kTrailer);
  EXPECT_TRUE(site.Files("spool").empty()) << "the report files are gone";
  EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@localhost To=joe@localhost Size=" +
                                 std::to_string(kMessage.size()) + " Stat=Bad\n");

  // Without a sender on the command line the sender is known only from the
  // header: the postmaster gets a second report, the sender none.
  std::string carol = site.Read("mail/carol");
  // The postmaster's mailbox now holds two equal reports with two empty lines between them, while
  // carol's must be unchanged byte for byte.
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 1);
  EXPECT_EQ(site.Read("mail/carol"), carol);
  std::string postmaster = Normalized(site.Read("mail/postmaster"));
  std::string one = "FROM\r\n" + Head("Postmaster@localhost") + PlainBody(kMessage);
  EXPECT_EQ(postmaster, one + "\r\n\r\n" + one);
  EXPECT_TRUE(site.Files("spool").empty());
}

TEST(ErrorReportE2e, ReportsThatCannotBeDeliveredEndAtTheNestingLimit) {
  // Reports are routed by Main, the very rules that fail, so each undeliverable report would call
  // for another. The limit ends this chain; its log line comes before that of the message because
  // the nested runs finish first.
  Site site("ERRCFG = Main\n");
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  ProcessResult r = site.Run({"Main", message});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(site.LogTexts(), "FATAL ERROR: Recursion limit (4) reached\n"
                             "Cfg=Main From=carol@remote.test To=joe@localhost Size=" +
                                 std::to_string(kMessage.size()) + " Stat=Bad\n");
  EXPECT_TRUE(site.Files("spool").empty());
  EXPECT_TRUE(site.Files("mail").empty());
}

// `message` is the input file as written, `copied` what the report must show of it between the
// rulers.
struct SectionCase {
  const char* name;
  const char* config;
  std::string message;
  std::string copied;
};

TEST(ErrorReportE2e, FailedMessageSection) {
  const std::string envelope5 = "RMAIL.EXE\r\n-f\r\ncarol@remote.test\r\n-t\r\njoe@localhost\r\n";
  const std::string envelope6 =
      "rmail.exe\r\n-f\r\ncarol@remote.test\r\n-t\r\njoe@localhost\r\n-x\r\n";
  const std::string from_line = "From carol@remote.test Mon Dec  7 09:05:03 2026\r\n";
  // The envelope lines and the "From " line are cut off before the message is copied; the six-line
  // form is tried with NEWSMTPD = YES. An empty message is shown as one empty line.
  const SectionCase cases[] = {
      {"five envelope lines", "", envelope5 + kMessage, kMessage},
      {"six envelope lines", "NEWSMTPD = YES\n", envelope6 + kMessage, kMessage},
      {"envelope From line", "", from_line + kMessage, kMessage},
      {"body without final line end", "", kMessage + "last", kMessage + "last"},
      {"empty message", "", "", "\r\n"},
  };
  for (const SectionCase& c : cases) {
    Site site(c.config);
    site.WriteRules(kFailingRules);
    std::string message = site.WriteMessage("a.msg", c.message);
    // The recipient is given by -t because the empty message has no To field to take it from.
    EXPECT_EQ(site.Run({"-t", "joe@localhost", "Main", message}).exit_code, 1) << c.name;
    EXPECT_EQ(Normalized(site.Read("mail/postmaster")),
              "FROM\r\n" + Head("Postmaster@localhost") + PlainBody(c.copied))
        << c.name;
  }
}

TEST(ErrorReportE2e, NoReportAtAllStillFailsTheMessage) {
  // ERRCFG is set although no report is to be made, and -f names a sender, so it is the NONE
  // settings that keep both reports away. The failure still shows in the exit code and in
  // Stat=Bad.
  Site site("ERRPOSTMASTER = NONE\nERRUSER = NONE\nERRCFG = Main\n");
  site.WriteRules(kFailingRules);
  std::string message = site.WriteMessage("a.msg", kMessage);
  EXPECT_EQ(site.Run({"-f", "carol@localhost", "Main", message}).exit_code, 1);
  EXPECT_TRUE(site.Files("mail").empty());
  EXPECT_TRUE(site.Files("spool").empty());
  EXPECT_FALSE(site.dir().Exists("spool/BAD"));
  EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@localhost To=joe@localhost Size=" +
                                 std::to_string(kMessage.size()) + " Stat=Bad\n");
}

}  // namespace
}  // namespace pv::test
