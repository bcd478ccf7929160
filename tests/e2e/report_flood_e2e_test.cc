// Reports that cannot flood a mailbox: the first MAXREPORTS (10 unless set)
// reports about one message are written as always; every later failure is
// named in one report per postmaster (and per sender) at the end of the run,
// without the message.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/report_moments.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kRules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n";
const char kMessage[] = "From: carol@remote.test\r\nSubject: hi\r\n\r\nbody\r\n";

std::string Report(const std::string& to, const std::string& text, const std::string& header) {
  return "FROM\r\nDATE\r\nFrom: Postvane@localhost\r\nTo: " + to +
         "\r\nSubject: Mail delivering error\r\n\r\n\r\n" + text +
         "\r\n\r\nOriginal message header:\r\n------------------------\r\n" + header +
         "------------------------\r\n\r\n * Postvane/2 Version 0.5.9a\r\n";
}

std::string Summary(const std::string& to, int limit, const std::string& lines) {
  return "FROM\r\nDATE\r\nFrom: Postvane@localhost\r\nTo: " + to +
         "\r\nSubject: Mail delivering error\r\n\r\n\r\nThese delivery errors came after " +
         std::to_string(limit) + (limit == 1 ? " report" : " reports") +
         " about the same message and had no report of their own:\r\n" +
         lines + "\r\n * Postvane/2 Version 0.5.9a\r\n";
}

std::string Unknown(const std::string& user) {
  return user + "@localhost: Unknown user \"" + user + "\".\r\n";
}

// The users that reports in a mailbox name as unknown, each once.
std::set<std::string> NamedUnknown(const std::string& mailbox) {
  static const std::string kText = "Unknown user \"";
  std::set<std::string> users;
  for (size_t at = 0; (at = mailbox.find(kText, at)) != std::string::npos;) {
    at += kText.size();
    size_t end = mailbox.find('"', at);
    if (end == std::string::npos) break;
    users.insert(mailbox.substr(at, end - at));
  }
  return users;
}

// A list file of count recipients u0@localhost, u1@localhost, ...; their
// user names go into users.
std::string UnknownRecipientList(int count, std::set<std::string>& users) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    users.insert("u" + std::to_string(i));
    list += "u" + std::to_string(i) + "@localhost\n";
  }
  return list;
}

std::vector<std::string> Recipients(const std::vector<std::string>& users) {
  std::vector<std::string> args;
  for (const std::string& user : users) args.push_back("--recipient=" + user + "@localhost");
  return args;
}

// Two reports, then one report naming the other two failures.
TEST(ReportFloodE2e, FailuresPastTheLimitAreNamedInOneLastReport) {
  Site site("USERS = joe\nERRPOSTMASTER = HEADER\nMAXREPORTS = 2\n");
  site.WriteRules(kRules);
  const std::string message = site.WriteMessage("a.msg", kMessage);
  std::vector<std::string> args = Recipients({"u1", "u2", "joe", "u3", "u4"});
  args.insert(args.end(), {"Main", message});
  ProcessResult run = site.Run(args);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const std::string header = "From: carol@remote.test\r\nSubject: hi\r\n";
  EXPECT_EQ(WithoutReportMoments(site.Read("mail/postmaster")),
            Report("Postmaster@localhost", "Unknown user \"u1\".", header) + "\r\n\r\n" +
                Report("Postmaster@localhost", "Unknown user \"u2\".", header) + "\r\n\r\n" +
                Summary("Postmaster@localhost", 2,
                        "\r\nMessage file: " + message + "\r\n" + Unknown("u3") + Unknown("u4")));
  EXPECT_NE(site.Read("mail/joe"), "");
}

// Each message given to the run has a limit of its own; the failures held
// back for all of them are named in the one last report, message by message.
TEST(ReportFloodE2e, EachMessageHasItsOwnLimit) {
  Site site("USERS = joe\nERRPOSTMASTER = HEADER\nMAXREPORTS = 1\n");
  site.WriteRules(kRules);
  const std::string first = site.WriteMessage("1.msg", kMessage);
  const std::string second = site.WriteMessage("2.msg", kMessage);
  site.dir().Write("list", first + "\n" + second + "\n");
  std::vector<std::string> args = Recipients({"u1", "u2", "u3"});
  args.insert(args.end(), {"-l", "Main", site.dir().At("list")});
  ProcessResult run = site.Run(args);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const std::string header = "From: carol@remote.test\r\nSubject: hi\r\n";
  EXPECT_EQ(WithoutReportMoments(site.Read("mail/postmaster")),
            Report("Postmaster@localhost", "Unknown user \"u1\".", header) + "\r\n\r\n" +
                Report("Postmaster@localhost", "Unknown user \"u1\".", header) + "\r\n\r\n" +
                Summary("Postmaster@localhost", 1,
                        "\r\nMessage file: " + first + "\r\n" + Unknown("u2") + Unknown("u3") +
                            "\r\nMessage file: " + second + "\r\n" + Unknown("u2") + Unknown("u3")));
}

// Routed under ERRCFG, the sender gets its copies and its own last report;
// a limit of 0 sends every report on its own.
TEST(ReportFloodE2e, SendersAreToldTooAndZeroMeansNoLimit) {
  struct Case {
    int limit;
    size_t reports;  // in each mailbox
  } cases[] = {{2, 3}, {0, 4}};
  for (const Case& c : cases) {
    Site site("USERS = joe carol\nERRCFG = Errors\nERRPOSTMASTER = HEADER\nERRUSER = HEADER\nMAXREPORTS = " +
              std::to_string(c.limit) + "\n");
    site.WriteRules(std::string(kRules) + "CONFIG = Errors\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
    std::vector<std::string> args = Recipients({"u1", "u2", "u3", "u4"});
    args.insert(args.end(), {"-f", "carol@localhost", "Main", site.WriteMessage("a.msg", kMessage)});
    ProcessResult run = site.Run(args);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    for (const char* mailbox : {"mail/postmaster", "mail/carol"}) {
      const std::string stored = WithoutReportMoments(site.Read(mailbox));
      size_t reports = 0;
      for (size_t at = 0; (at = stored.find("FROM\r\nDATE\r\n", at)) != std::string::npos; ++at) ++reports;
      EXPECT_EQ(reports, c.reports) << mailbox << " limit " << c.limit;
      for (const char* user : {"u1", "u2", "u3", "u4"}) {
        EXPECT_NE(stored.find("\"" + std::string(user) + "\"."), std::string::npos) << mailbox << " " << user;
      }
      EXPECT_EQ(stored.find("These delivery errors") != std::string::npos, c.limit != 0) << mailbox;
    }
  }
}

// 2,000 unknown recipients of a 1 MB message add about ten message sizes
// and a line per recipient to the postmaster's mailbox, and every one of
// them is named.
TEST(ReportFloodE2e, TwoThousandUnknownRecipientsOfAMegabyteMessage) {
  Site site("USERS = joe\nERRPOSTMASTER = BODY\n");
  site.WriteRules(kRules);
  std::set<std::string> users;
  site.dir().Write("rcpt", UnknownRecipientList(2000, users));
  std::string message = "From: carol@remote.test\r\nSubject: big\r\n\r\n";
  while (message.size() < (1u << 20)) message += std::string(78, 'b') + "\r\n";
  ProcessResult run = site.Run({"-t", "%" + site.dir().At("rcpt"), "Main", site.WriteMessage("a.msg", message)});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  const std::string stored = site.Read("mail/postmaster");
  EXPECT_LE(stored.size(), 10 * (message.size() + 1024) + 2000 * 64 + 1024);
  EXPECT_EQ(NamedUnknown(stored), users);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kManyRecipientsTime = std::chrono::seconds(300);
#else
constexpr auto kManyRecipientsTime = std::chrono::seconds(20);
#endif

// 20,000 recipients from the command line are routed one by one in linear
// time (each run once started from a copy of all of them: 28 s on an idle
// machine, against 2 s) and
// every unknown one is named.
TEST(ReportFloodE2e, TwentyThousandRecipientsInLinearTime) {
  Site site("USERS = joe\nERRPOSTMASTER = HEADER\n");
  site.WriteRules(kRules);
  std::set<std::string> users;
  site.dir().Write("rcpt", UnknownRecipientList(20000, users));
  ProcessSpec spec;
  spec.args = {"-t", "%" + site.dir().At("rcpt"), "Main", site.WriteMessage("a.msg", kMessage)};
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun background(spec);
  bool timed_out = false;
  ProcessResult run = background.Wait(kManyRecipientsTime, &timed_out);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(NamedUnknown(site.Read("mail/postmaster")), users);
}

}  // namespace
}  // namespace pv::test
