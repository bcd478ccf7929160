// End-to-end: `postvane --lmtp` driven over a socket pair as a mail server's
// LMTP client drives it. Exact reply bytes, the stored mailboxes, the log,
// the limits with their codes, a client that goes away, the idle timeout,
// SIGTERM, and the main configuration read again when it changes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "support/lmtp_client.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kRules[] =
    "CONFIG = Inbound\n"
    "FROM = *\n"
    "TO = *\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

const std::string kHost = os::HostName();

std::string Greeting() { return "220 " + kHost + " LMTP postvane ready\r\n"; }
std::string LhloReply(const std::string& size = "104857600") {
  return "250-" + kHost + "\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE " + size +
         "\r\n";
}
std::string Bye() { return "221 2.0.0 " + kHost + " closing\r\n"; }

// The mbox envelope lines' clock readings as <date>.
std::string Undated(const std::string& bytes) {
  static const std::regex kEnvelope(
      R"((^|\n)(From [^ \n]+ )(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4}\n)");
  return std::regex_replace(bytes, kEnvelope, "$1$2<date>\n");
}

ProcessSpec LmtpSpec(Site& site, std::vector<std::string> extra = {}) {
  ProcessSpec spec;
  spec.args = {"--lmtp"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back("Inbound");
  spec.env = site.env();
  spec.cwd = site.root();
  return spec;
}

// A whole conversation sent at once (the client pipelines everything) and
// every byte the server answered until it closed.
std::string Converse(Site& site, const std::string& input) {
  ProcessResult run = site.Run({"--lmtp", "Inbound"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

TEST(LmtpE2e, ManyMessagesOverOneConnectionGetOneReplyPerRecipient) {
  Site site("USERS = joe mary\nPOP3TYPE = MBOX\nEXITCODES = SYSEXITS\n");
  site.WriteRules(kRules);
  const std::string out = Converse(site,
                                   "LHLO mx.test\r\n"
                                   "MAIL FROM:<carol@remote.test> SIZE=80 BODY=8BITMIME\r\n"
                                   "RCPT TO:<joe@localhost>\r\n"
                                   "RCPT TO:<zed@localhost>\r\n"
                                   "RCPT TO:<mary@localhost>\r\n"
                                   "DATA\r\n"
                                   "From: carol@remote.test\r\n"
                                   "Subject: one\r\n"
                                   "\r\n"
                                   "..a line that began with a dot\r\n"
                                   ".\r\n"
                                   "MAIL FROM:<>\r\n"
                                   "RCPT TO:<mary@localhost>\r\n"
                                   "DATA\r\n"
                                   "From: daemon@remote.test\r\n"
                                   "Subject: two\r\n"
                                   "\r\n"
                                   "bare\rcr\r\n"
                                   ".\r\n"
                                   "RSET\r\nNOOP\r\nQUIT\r\n");
  EXPECT_EQ(out, Greeting() + LhloReply() +
                     "250 2.1.0 Sender ok\r\n"
                     "250 2.1.5 Recipient ok\r\n"
                     "550 5.1.1 <zed@localhost> unknown user zed@localhost: no mailbox \"zed\" among USERS\r\n"
                     "250 2.1.5 Recipient ok\r\n"
                     "354 End data with <CR><LF>.<CR><LF>\r\n"
                     "250 2.0.0 <joe@localhost> delivered\r\n"
                     "250 2.0.0 <mary@localhost> delivered\r\n"
                     "250 2.1.0 Sender ok\r\n"
                     "250 2.1.5 Recipient ok\r\n"
                     "354 End data with <CR><LF>.<CR><LF>\r\n"
                     "250 2.0.0 <mary@localhost> delivered\r\n"
                     "250 2.0.0 Ok\r\n"
                     "250 2.0.0 Ok\r\n" +
                     Bye());
  const std::string first =
      "From: carol@remote.test\nSubject: one\n\n.a line that began with a dot\n";
  // The envelope sender is the one MAIL FROM named; the null sender reads
  // as the mail system's own.
  EXPECT_EQ(Undated(site.Read("mail/joe")), "From carol@remote.test <date>\n" + first + "\n");
  EXPECT_EQ(Undated(site.Read("mail/mary")), "From carol@remote.test <date>\n" + first + "\n" +
                                                 "From MAILER-DAEMON <date>\n"
                                                 "From: daemon@remote.test\nSubject: two\n\nbare\ncr\n\n");
  const std::string size1 = std::to_string(std::string("From carol@remote.test Thu Dec 25 21:56:36 2026\n").size() +
                                           first.size());
  EXPECT_EQ(site.LogTexts(),
            "Cfg=Inbound From=carol@remote.test To=joe@localhost Size=" + size1 + " Stat=Ok\n"
            "Cfg=Inbound From=carol@remote.test To=mary@localhost Size=" + size1 + " Stat=Ok\n"
            "Cfg=Inbound From=daemon@remote.test To=mary@localhost Size=" +
                std::to_string(std::string("From MAILER-DAEMON Thu Dec 25 21:56:36 2026\n").size() +
                               std::string("From: daemon@remote.test\nSubject: two\n\nbare\rcr\n").size()) +
                " Stat=Ok\n");
  EXPECT_EQ(site.VisibleFiles("spool"), std::vector<std::string>{});
}

struct RcptCase {
  const char* name;
  std::string config;  // after the site's lines
  std::string rules;
  std::string rcpt_reply;  // to RCPT TO:<zed@localhost>
  std::string data_reply;  // its reply after the message; empty when refused at RCPT
};

// An unknown user is refused at RCPT time only where the routing can tell
// without the message; everywhere else the message is routed to tell, and
// the reply comes after DATA, as the command-line run would end.
TEST(LmtpE2e, AnUnknownUserIsRefusedAtRcptOnlyWhereTheRoutingCanTellWithoutTheMessage) {
  const std::string zed = "<zed@localhost> unknown user zed@localhost: no mailbox \"zed\" among USERS\r\n";
  const std::string ok = "250 2.1.5 Recipient ok\r\n";
  const std::string pop3 = "ACTION = POP3\nTARGET = *\n";
  const std::vector<RcptCase> cases = {
      {"every rule takes every sender", "", "CONFIG = Inbound\nFROM = *\nTO = *\n" + pop3, "550 5.1.1 " + zed, ""},
      {"rules before it that cannot apply to the recipient", "",
       "CONFIG = Inbound\nFROM = *\nTO = joe@*\nACTION = SPOOL\nTARGET = {root}spool/\nTO = *@LOCALS\n" + pop3 +
           "STOP = yes\nTO = *\nACTION = SPOOL\nTARGET = {root}spool/\n",
       "550 5.1.1 " + zed, ""},
      {"the sender decides", "", "CONFIG = Inbound\nFROM = *@remote.test\nTO = *\n" + pop3, ok, "550 5.1.1 " + zed},
      {"the size decides", "", "CONFIG = Inbound\nFROM = *\nTO = *\nSIZE = 10K\n" + pop3, ok, "550 5.1.1 " + zed},
      {"a header condition decides", "",
       "CONFIG = Inbound\nFROM = *\nTO = *\nHEADER = Subject urgent\n" + pop3, ok, "550 5.1.1 " + zed},
      {"an earlier rule stores a copy first", "",
       "CONFIG = Inbound\nFROM = *\nTO = *\nACTION = SPOOL\nTARGET = {root}spool/arch/\n" + pop3, ok,
       "550 5.1.1 " + zed},
      {"no rule names a mailbox: not an unknown user", "", "CONFIG = Inbound\nFROM = *\nTO = joe@*\n" + pop3, ok,
       "451 4.3.0 <zed@localhost> block \"Inbound\": Destination unknown.\r\n"},
      {"an alias gives the recipient a mailbox", "ALIAS = joe@localhost zed@localhost\n",
       "CONFIG = Inbound\nFROM = *\nTO = *\n" + pop3, ok, "250 2.0.0 <zed@localhost> delivered\r\n"},
      {"a misspelled block", "", "CONFIG = Inbund\nFROM = *\nTO = *\n" + pop3, ok, ""},
  };
  for (const RcptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("USERS = joe\n" + c.config);
    site.dir().MakeDirectory("spool/arch");
    site.WriteRules(WithRoot(c.rules, site.root()));
    std::string input = "LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<zed@localhost>\r\n";
    if (c.rcpt_reply == ok) input += "DATA\r\nFrom: a@remote.test\r\nSubject: urgent\r\n\r\nhi\r\n.\r\n";
    const std::string out = Converse(site, input + "QUIT\r\n");
    std::string expected = Greeting() + LhloReply() + "250 2.1.0 Sender ok\r\n" + c.rcpt_reply;
    if (c.rcpt_reply == ok) {
      expected += "354 End data with <CR><LF>.<CR><LF>\r\n";
      if (!c.data_reply.empty()) expected += c.data_reply;
    }
    if (c.rcpt_reply == ok && c.data_reply.empty()) {
      // Only the start of the reply is fixed here: the block's reason names the site's path.
      EXPECT_EQ(out.substr(0, expected.size()), expected);
      EXPECT_NE(out.find("451 4.3.5 <zed@localhost> no block \"Inbound\""), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, expected + Bye());
    }
    // Nothing is logged for a recipient refused at RCPT time: it was never routed.
    if (c.rcpt_reply != ok) {
      EXPECT_EQ(site.LogTexts(), "");
    }
  }
}

struct LimitCase {
  const char* name;
  std::string config;  // after the site's lines
  std::string input;
  std::string replies;  // after the greeting and the LHLO reply
  std::vector<std::string> mailboxes;
};

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(LmtpE2e, EveryLimitAndMistakeIsAnsweredWithItsCode) {
  const std::string rcpt_ok = "250 2.1.5 Recipient ok\r\n";
  const std::string sender_ok = "250 2.1.0 Sender ok\r\n";
  const std::vector<LimitCase> cases = {
      {"a command line over 512 bytes", "", "NOOP " + std::string(600, 'x') + "\r\nNOOP\r\nQUIT\r\n",
       "500 5.5.2 Line too long\r\n250 2.0.0 Ok\r\n" + Bye(), {}},
      {"a SIZE over MAXMESSAGESIZE", "MAXMESSAGESIZE = 1K\n",
       "MAIL FROM:<a@remote.test> SIZE=1025\r\nMAIL FROM:<a@remote.test> SIZE=1024\r\nQUIT\r\n",
       "552 5.3.4 Message too big for this system\r\n" + sender_ok + Bye(), {}},
      {"a message over MAXMESSAGESIZE", "MAXMESSAGESIZE = 1K\n",
       "MAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\nRCPT TO:<mary@localhost>\r\nDATA\r\n" +
           Repeated(std::string(99, 'y') + "\r\n", 11) + ".\r\nQUIT\r\n",
       sender_ok + rcpt_ok + rcpt_ok + "354 End data with <CR><LF>.<CR><LF>\r\n" +
           "552 5.3.4 <joe@localhost> Message too big for this system\r\n"
           "552 5.3.4 <mary@localhost> Message too big for this system\r\n" + Bye(),
       {}},
      {"more than 1,000 recipients", "",
       "MAIL FROM:<a@remote.test>\r\n" + Repeated("RCPT TO:<joe@localhost>\r\n", 1001) + "QUIT\r\n",
       sender_ok + Repeated(rcpt_ok, 1000) + "452 4.5.3 Too many recipients\r\n" + Bye(), {}},
      {"commands out of order", "",
       "RCPT TO:<joe@localhost>\r\nDATA\r\nMAIL FROM:<a@remote.test>\r\nMAIL FROM:<a@remote.test>\r\n"
       "DATA\r\nHELO x\r\nQUIT\r\n",
       "503 5.5.1 Need MAIL FROM first\r\n503 5.5.1 Need MAIL FROM first\r\n" + sender_ok +
           "503 5.5.1 Sender already given\r\n503 5.5.1 Need RCPT TO first\r\n"
           "500 5.5.1 This is an LMTP server: say LHLO\r\n" + Bye(),
       {}},
      {"more than 20 refused commands end the connection", "", Repeated("BOGUS\r\n", 30),
       Repeated("500 5.5.1 Command not recognized\r\n", 21) + "421 4.7.0 " + kHost + " Too many errors, closing\r\n",
       {}},
      {"more than 2,000 commands between two messages", "", Repeated("NOOP\r\n", 2100),
       Repeated("250 2.0.0 Ok\r\n", 1999) + "421 4.7.0 " + kHost + " Too many commands, closing\r\n", {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("USERS = joe mary\n" + c.config);
    site.WriteRules(kRules);
    const std::string size = c.config.empty() ? "104857600" : "1024";
    EXPECT_EQ(Converse(site, "LHLO mx.test\r\n" + c.input), Greeting() + LhloReply(size) + c.replies);
    EXPECT_EQ(site.Files("mail"), c.mailboxes);
    EXPECT_EQ(site.VisibleFiles("spool"), std::vector<std::string>{});
  }
}

TEST(LmtpE2e, MailBeforeLhloIsRefused) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  EXPECT_EQ(Converse(site, "MAIL FROM:<a@b>\r\nQUIT\r\n"), Greeting() + "503 5.5.1 Say LHLO first\r\n" + Bye());
}

// A recipient whose delivery fails gets its own 4xx while the others of the
// same message are delivered: a mailbox the file-size limit cuts off (the
// disk is full for it), a user the site's rule names wrongly.
TEST(LmtpE2e, AFailureOfOneRecipientDefersOnlyThatRecipient) {
  Site site("USERS = joe mary\nPOP3TYPE = MBOX\n");
  site.WriteRules(
      "CONFIG = Inbound\nFROM = *\nTO = joe@*\nACTION = POP3\nTARGET = *\n"
      "FROM = *\nTO = mary@*\nACTION = POP3\nTARGET = *\n"
      "FROM = *\nTO = bob@*\nACTION = POP3\nTARGET = robert\n");
  site.dir().Write("mail/mary", std::string(60000, 'm'));
  ProcessSpec spec = LmtpSpec(site);
  spec.limits = {{RLIMIT_FSIZE, 60100}};
  LmtpClient client(spec);
  client.Send(
      "LHLO mx.test\r\nMAIL FROM:<carol@remote.test>\r\nRCPT TO:<joe@localhost>\r\n"
      "RCPT TO:<mary@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n"
      "From: carol@remote.test\r\nSubject: s\r\n\r\n" + std::string(200, 'b') + "\r\n.\r\nQUIT\r\n");
  client.Close();
  const std::string out = client.Rest();
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_NE(out.find("250 2.0.0 <joe@localhost> delivered\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("452 4.3.1 <mary@localhost> "), std::string::npos) << out;
  EXPECT_NE(out.find("451 4.3.0 <bob@localhost> block \"Inbound\": Unknown user \"robert\".\r\n"), std::string::npos)
      << out;
  EXPECT_NE(site.Read("mail/joe").find(std::string(200, 'b')), std::string::npos);
  // mary's mailbox is cut back to what it held.
  EXPECT_EQ(site.Read("mail/mary"), std::string(60000, 'm'));
  EXPECT_EQ(site.VisibleFiles("spool"), std::vector<std::string>{});
}

TEST(LmtpE2e, AClientThatGoesAwayBeforeTheEndOfTheMessageLeavesNothing) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  LmtpClient client(LmtpSpec(site));
  client.Send("LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\nDATA\r\n");
  EXPECT_EQ(client.Reply(), Greeting());
  EXPECT_EQ(client.Reply(), LhloReply());
  client.Reply();
  client.Reply();
  EXPECT_EQ(client.Reply(), "354 End data with <CR><LF>.<CR><LF>\r\n");
  client.Send("From: a@remote.test\r\n\r\nhalf a mess");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Close();
  EXPECT_EQ(client.Rest(), "");
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{});
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  EXPECT_EQ(site.LogTexts(), "");
}

TEST(LmtpE2e, ASilentClientIsToldAfterLmtptimeout) {
  Site site("USERS = joe\nLMTPTIMEOUT = 1\n");
  site.WriteRules(kRules);
  LmtpClient client(LmtpSpec(site));
  client.Send("LHLO mx.test\r\n");
  EXPECT_EQ(client.Reply(), Greeting());
  EXPECT_EQ(client.Reply(), LhloReply());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Reply(5000), "421 4.4.2 " + kHost + " Idle for too long, closing\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(client.Wait(), 0);
}

TEST(LmtpE2e, SigtermEndsAnIdleConnectionAtOnceAndABusyOneAfterItsMessage) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  {
    LmtpClient client(LmtpSpec(site));
    client.Send("LHLO mx.test\r\n");
    EXPECT_EQ(client.Reply(), Greeting());
    EXPECT_EQ(client.Reply(), LhloReply());
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Reply(), "421 4.3.2 " + kHost + " Shutting down\r\n");
    EXPECT_EQ(client.Wait(), 0);
  }
  {
    LmtpClient client(LmtpSpec(site));
    client.Send("LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\nDATA\r\n");
    for (int i = 0; i < 4; ++i) client.Reply();
    EXPECT_EQ(client.Reply(), "354 End data with <CR><LF>.<CR><LF>\r\n");
    client.Send("From: a@remote.test\r\n\r\nfirst half\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Send("second half\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(client.Reply(), "250 2.0.0 <joe@localhost> delivered\r\n");
    EXPECT_EQ(client.Reply(), "421 4.3.2 " + kHost + " Shutting down\r\n");
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_NE(site.Read("mail/joe").find("first half\nsecond half\n"), std::string::npos) << site.Read("mail/joe");
  }
}

TEST(LmtpE2e, TheMainConfigurationIsReadAgainWhenItChanges) {
  Site site("USERS = joe\nPOP3TYPE = MBOX\n");
  // The sender decides the rule: the routing cannot tell at RCPT time.
  site.WriteRules("CONFIG = Inbound\nFROM = *@remote.test\nTO = *\nACTION = POP3\nTARGET = *\n");
  LmtpClient client(LmtpSpec(site));
  const std::string message = "DATA\r\nFrom: a@remote.test\r\n\r\nhi\r\n.\r\n";
  client.Send("LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<mary@localhost>\r\n" + message);
  for (int i = 0; i < 5; ++i) client.Reply();
  EXPECT_EQ(client.Reply().substr(0, 10), "550 5.1.1 ");
  site.WriteConfig("USERS = joe mary\nPOP3TYPE = MBOX\n");
  client.Send("MAIL FROM:<a@remote.test>\r\nRCPT TO:<mary@localhost>\r\n" + message);
  for (int i = 0; i < 3; ++i) client.Reply();
  EXPECT_EQ(client.Reply(), "250 2.0.0 <mary@localhost> delivered\r\n");
  // The rules are read again when their file changes.
  site.WriteRules("CONFIG = Inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  client.Send("MAIL FROM:<a@remote.test>\r\nRCPT TO:<mary@localhost>\r\n" + message);
  for (int i = 0; i < 3; ++i) client.Reply();
  EXPECT_EQ(client.Reply(), "250 2.0.0 <mary@localhost> delivered\r\n");
  EXPECT_EQ(site.Files("mail"), (std::vector<std::string>{"joe", "mary"}));
  EXPECT_NE(site.Read("mail/joe").find("\n\nhi\n"), std::string::npos);
  // A file that no longer reads defers until it is mended.
  site.WriteConfig("USERS = joe mary\nPOP3TYP = MBOX\n");
  client.Send("MAIL FROM:<a@remote.test>\r\n");
  EXPECT_EQ(client.Reply(), "451 4.3.5 " + site.dir().At("etc/POSTVANE.CFG") +
                                ":6: POP3TYP: unknown key (did you mean POP3TYPE?)\r\n");
  client.Send("QUIT\r\n");
  EXPECT_EQ(client.Reply(), Bye());
  EXPECT_EQ(client.Wait(), 0);
}

// A program a rule runs inherits neither end of the conversation: what it
// writes and what it reads never reach the client.
TEST(LmtpE2e, ProgramsTheRulesRunNeverTouchTheConversation) {
  Site site("USERS = joe\n");
  site.dir().Write("chatty.sh", "#!/bin/sh\necho 'noise on standard output'\ncat >/dev/null\nexit 0\n");
  site.WriteRules("CONFIG = Inbound\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = /bin/sh " +
                  site.dir().At("chatty.sh") + "\n");
  const std::string out = Converse(site,
                                   "LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\n"
                                   "DATA\r\nFrom: a@remote.test\r\n\r\nhi\r\n.\r\nNOOP\r\nQUIT\r\n");
  EXPECT_EQ(out, Greeting() + LhloReply() +
                     "250 2.1.0 Sender ok\r\n250 2.1.5 Recipient ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
                     "250 2.0.0 <joe@localhost> delivered\r\n250 2.0.0 Ok\r\n" + Bye());
}

}  // namespace
}  // namespace pv::test

namespace pv::test {
namespace {

// A message too large to be held in memory goes through a file in SPOOLDIR
// as it comes, is stored whole, and the file goes with the transaction.
TEST(LmtpE2e, AMessageLargerThanMemoryHoldsIsStoredWholeThroughAFile) {
  Site site("USERS = joe\nPOP3TYPE = MBOX\n");
  site.WriteRules(kRules);
  std::string body;
  for (int i = 0; body.size() < (3u << 19); ++i) body += "line " + std::to_string(i) + std::string(90, 'x') + "\r\n";
  const std::string out = Converse(site, "LHLO mx.test\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\n"
                                         "DATA\r\nFrom: a@remote.test\r\n\r\n" + body + ".\r\nQUIT\r\n");
  EXPECT_NE(out.find("250 2.0.0 <joe@localhost> delivered\r\n"), std::string::npos) << out;
  std::string lf;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r') lf += body[i];
  }
  EXPECT_EQ(Undated(site.Read("mail/joe")), "From a@remote.test <date>\nFrom: a@remote.test\n\n" + lf + "\n");
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

struct WireCase {
  const char* name;
  std::string wire;    // the message as sent, up to its final line
  std::string stored;  // its body as stored
};

// Every line arrives as it was sent, however long it is (longer than the
// reader's 64 KiB buffer, so that it comes in pieces, and with the CR of its
// CR LF as the last byte of a piece) and however it ends; the message ends
// at its "." line and what follows that in the same write is the next command.
TEST(LmtpE2e, EveryLineOfTheMessageArrivesAsSentWhateverItsLengthAndItsEnd) {
  const std::string full(65535, 'y');  // with its CR, one whole buffer
  const std::vector<WireCase> cases = {
      {"a line longer than the buffer", std::string(70000, 'z') + "\r\nend\r\n", std::string(70000, 'z') + "\nend\n"},
      {"the CR of a CR LF ends a piece", full + "\r\nend\r\n", full + "\nend\n"},
      // The mailbox takes a lone CR for a line end, as from the command line.
      {"a lone CR ends a piece", full + "\rx\r\n", full + "\nx\n"},
      {"bare LF line ends", "one\n..two\nthree\n", "one\n.two\nthree\n"},
      {"mixed line ends", "one\r\ntwo\nthree\r\n", "one\ntwo\nthree\n"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("USERS = joe\nPOP3TYPE = MBOX\n");
    site.WriteRules(kRules);
    const std::string transaction = "MAIL FROM:<a@remote.test>\r\nRCPT TO:<joe@localhost>\r\nDATA\r\n"
                                    "From: a@remote.test\r\n\r\n";
    const std::string out = Converse(site, "LHLO mx.test\r\n" + transaction + c.wire + ".\r\n" + transaction +
                                               "second\r\n.\nQUIT\r\n");
    const std::string accepted = "250 2.1.0 Sender ok\r\n250 2.1.5 Recipient ok\r\n"
                                 "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 <joe@localhost> delivered\r\n";
    EXPECT_EQ(out, Greeting() + LhloReply() + accepted + accepted + Bye());
    // Compared whole, shown only where they part (the lines are long).
    const std::string stored = Undated(site.Read("mail/joe"));
    const std::string expected = "From a@remote.test <date>\nFrom: a@remote.test\n\n" + c.stored +
                                 "\nFrom a@remote.test <date>\nFrom: a@remote.test\n\nsecond\n\n";
    size_t same = 0;
    while (same < stored.size() && same < expected.size() && stored[same] == expected[same]) ++same;
    EXPECT_TRUE(stored == expected) << "sizes " << stored.size() << " and " << expected.size() << ", parting at "
                                    << same << ": \"" << stored.substr(same, 40) << "\" for \""
                                    << expected.substr(same, 40) << "\"";
  }
}

}  // namespace
}  // namespace pv::test

namespace pv::test {
namespace {

// Started as inetd starts a server (the connection on standard input,
// output and error): a main configuration that does not read is told to
// the client as 421 4.3.5, and nothing else reaches the connection.
TEST(LmtpE2e, ABrokenMainConfigurationIsToldAsTheGreetingAndNothingElseReachesTheClient) {
  Site site("POP3TYP = MBOX\n");
  site.WriteRules(kRules);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = SpawnProcess(LmtpSpec(site), pair[1], pair[1], pair[1]);
  close(pair[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(pair[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  close(pair[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(out, "421 4.3.5 " + site.dir().At("etc/POSTVANE.CFG") +
                     ":5: POP3TYP: unknown key (did you mean POP3TYPE?)\r\n");
  EXPECT_NE(site.LogTexts().find("FATAL ERROR: Config file "), std::string::npos) << site.LogTexts();
}

}  // namespace
}  // namespace pv::test
