// End-to-end delivery journal and duplicate suppression: the built binary,
// a site of its own, the message on standard input as a mail server hands
// it over, exact bytes of the mailboxes and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

// The message as a mail server hands it over: an envelope line whose date
// changes with each hand-over, then the message.
std::string HandedOver(const std::string& date, const std::string& message_id = "<1.2@remote.test>",
                       const std::string& body = "body line\r\n") {
  std::string m = "From carol@remote.test " + date + "\r\nFrom: carol@remote.test\r\nTo: joe@localhost\r\n";
  if (!message_id.empty()) m += "Message-ID: " + message_id + "\r\n";
  return m + "Subject: hi\r\n\r\n" + body;
}
const std::string kFirst = HandedOver("Mon Dec 25 10:00:00 2026");
const std::string kRetry = HandedOver("Mon Dec 25 10:05:00 2026");
const std::string kThird = HandedOver("Mon Dec 25 10:15:00 2026");

int Copies(const Site& site, const std::string& mailbox) {
  const std::string bytes = site.Read("mail/" + mailbox);
  int n = 0;
  for (size_t at = bytes.find("Subject: hi"); at != std::string::npos; at = bytes.find("Subject: hi", at + 1)) ++n;
  return n;
}

const char kTwoUsers[] = "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe ann\n";

// The log's lines without the run-to-run sizes of the "Cfg=" lines.
std::string LogLines(const Site& site) {
  return std::regex_replace(site.LogTexts(), std::regex(" Size=[0-9]+ "), " Size=n ");
}

TEST(JournalE2e, OffUnderTheOriginalCodesAndWhenSetToNo) {
  for (const char* extra : {"", "JOURNAL = NO\nEXITCODES = SYSEXITS\n", "EXITCODES = OS2\nJOURNALDAYS = 3\n"}) {
    Site site(std::string("USERS = joe ann\nLOCALS = localhost\n") + extra);
    site.WriteRules(kTwoUsers);
    EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 0) << extra;
    EXPECT_EQ(site.Run({"Main"}, kRetry).exit_code, 0) << extra;
    EXPECT_EQ(Copies(site, "joe"), 2) << extra;
    EXPECT_EQ(Copies(site, "ann"), 2) << extra;
    EXPECT_FALSE(site.dir().Exists("spool/postvane-journal")) << extra << ": nothing is made for the journal";
    EXPECT_EQ(LogLines(site), "Cfg=Main From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n"
                              "Cfg=Main From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n")
        << extra;
  }
}

// The first run stores joe's copy and fails on ann's (the site does not
// list her yet): the mail server is told to try again. The retry, after
// the site was mended, stores only ann's copy; a third hand-over nothing.
TEST(JournalE2e, ARetryDeliversOnlyTheTargetsThatFailed) {
  for (const char* extra : {"EXITCODES = SYSEXITS\n", "JOURNAL = YES\n"}) {
    SCOPED_TRACE(extra);
    const std::string config = std::string("LOCALS = localhost\nERRPOSTMASTER = NONE\n") + extra;
    Site site("USERS = joe\n" + config);
    site.WriteRules(kTwoUsers);
    const ProcessResult first = site.Run({"Main"}, kFirst);
    EXPECT_NE(first.exit_code, 0);
    EXPECT_EQ(Copies(site, "joe"), 1);
    site.WriteConfig("USERS = joe ann\n" + config);
    const std::string before = site.LogTexts();
    const ProcessResult retry = site.Run({"Main"}, kRetry);
    EXPECT_EQ(retry.exit_code, 0) << retry.out << retry.err;
    EXPECT_EQ(Copies(site, "joe"), 1);
    EXPECT_EQ(Copies(site, "ann"), 1);
    EXPECT_EQ(site.LogTexts().substr(before.size()),
              "Already delivered: Mailbox:joe To=joe@localhost\n"
              "Cfg=Main From=carol@remote.test To=joe@localhost Size=" +
                  std::to_string(kRetry.size()) + " Stat=Ok\n");
    EXPECT_EQ(site.Run({"Main"}, kThird).exit_code, 0);
    EXPECT_EQ(Copies(site, "joe"), 1);
    EXPECT_EQ(Copies(site, "ann"), 1);
    // The copies are the hand-overs that stored them, byte for byte.
    EXPECT_EQ(site.Read("mail/joe"), kFirst);
    EXPECT_EQ(site.Read("mail/ann"), kRetry);
  }
}

// An EXEC that failed is run again on the retry, the mailbox that took the
// message is not; once the program succeeded it is not run again either.
TEST(JournalE2e, AFailedProgramIsRunAgainAndASuccessfulOneIsNot) {
  Site site("USERS = joe\nLOCALS = localhost\nEXITCODES = SYSEXITS\nERRPOSTMASTER = NONE\n");
  const std::string script = site.dir().At("deliver.sh");
  site.dir().Write("deliver.sh", "#!/bin/sh\necho run >> " + site.dir().At("runs") + "\ntest -f " +
                                     site.dir().At("ready") + "\n");
  chmod(script.c_str(), 0755);
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = EXEC\nTARGET = " +
                  script + " %s\n");
  EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 75);
  site.dir().Write("ready", "");
  EXPECT_EQ(site.Run({"Main"}, kRetry).exit_code, 0);
  EXPECT_EQ(site.Run({"Main"}, kThird).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 1);
  EXPECT_EQ(site.Read("runs"), "run\nrun\n");
  const std::string log = site.LogTexts();
  EXPECT_NE(log.find("Already delivered: Exec:" + script + " %s To=joe@localhost\n"), std::string::npos) << log;
}

// A site that stores a message twice on purpose still has two copies after
// a retry: each time a run reaches a target counts on its own.
TEST(JournalE2e, ATargetReachedTwiceInOneRunIsStoredTwiceOnce) {
  Site site("USERS = joe\nLOCALS = localhost\nEXITCODES = SYSEXITS\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nTARGET = joe\n");
  EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 2);
  EXPECT_EQ(site.Run({"Main"}, kRetry).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 2);
}

// A large message on standard input's regular file is read where it lies,
// not held in memory: its identity is still taken from its bytes, so two
// such messages are two messages, and the same one handed over again is
// found.
TEST(JournalE2e, ALargeMessageReadWhereItLiesHasTheIdentityOfItsBytes) {
  Site site("USERS = joe\nLOCALS = localhost\nEXITCODES = SYSEXITS\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  const std::string large = LargeMessage((1u << 20) + 4096);
  const std::string first = "From carol@remote.test Mon Dec 25 10:00:00 2026\r\n" + large + "first\r\n";
  const std::string second = "From carol@remote.test Mon Dec 25 10:00:00 2026\r\n" + large + "second\r\n";
  const std::string retry = "From carol@remote.test Mon Dec 25 10:05:00 2026\r\n" + large + "first\r\n";
  for (const std::string* message : {&first, &second, &retry}) {
    site.dir().Write("input.msg", *message);
    ProcessSpec spec;
    spec.args = {"-t", "joe@localhost", "Main"};
    spec.env = site.env();
    spec.cwd = site.root();
    BackgroundRun run(spec, site.dir().At("input.msg"), Input::kFile);
    bool timed_out = false;
    EXPECT_EQ(run.Wait(std::chrono::seconds(60), &timed_out).exit_code, 0);
    ASSERT_FALSE(timed_out);
  }
  const std::string box = site.Read("mail/joe");
  int copies = 0;
  for (size_t at = box.find("Subject: large"); at != std::string::npos; at = box.find("Subject: large", at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 2);
  EXPECT_NE(box.find("first\r\n"), std::string::npos);
  EXPECT_NE(box.find("second\r\n"), std::string::npos);
  EXPECT_NE(site.LogTexts().find("Already delivered: Mailbox:joe To=joe@localhost\n"), std::string::npos)
      << site.LogTexts();
}

// DUPLICATES = DROP: another message with a Message-ID the user had is not
// stored again, whatever JOURNAL says; a message without one always is.
TEST(JournalE2e, DuplicatesAreDroppedByMessageIdWhenAsked) {
  const std::string other = HandedOver("Tue Dec 26 09:00:00 2026", "<1.2@remote.test>", "another body\r\n");
  const std::string plain1 = HandedOver("Tue Dec 26 09:00:00 2026", "", "no id\r\n");
  const std::string plain2 = HandedOver("Tue Dec 26 09:00:00 2026", "", "no id either\r\n");
  struct Case {
    const char* config;
    const char* rules_extra;
    int copies;  // of the two messages with one Message-ID
  } kCases[] = {
      {"", "", 2},
      {"DUPLICATES = KEEP\n", "", 2},
      {"DUPLICATES = DROP\n", "", 1},
      {"DUPLICATES = DROP\nJOURNAL = NO\nEXITCODES = SYSEXITS\n", "", 1},
      {"", "DUPLICATES = DROP\n", 1},
      {"DUPLICATES = DROP\n", "DUPLICATES = KEEP\n", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.config) + "| " + c.rules_extra);
    Site site(std::string("USERS = joe\nLOCALS = localhost\n") + c.config);
    site.WriteRules(std::string("CONFIG = Main\n") + c.rules_extra + "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 0);
    EXPECT_EQ(site.Run({"Main"}, other).exit_code, 0);
    EXPECT_EQ(Copies(site, "joe"), c.copies);
    EXPECT_EQ(site.Run({"Main"}, plain1).exit_code, 0);
    EXPECT_EQ(site.Run({"Main"}, plain2).exit_code, 0);
    EXPECT_EQ(Copies(site, "joe"), c.copies + 2);
    const std::string log = site.LogTexts();
    const std::regex dropped(
        "Duplicate: Message-ID=<1\\.2@remote\\.test> To=joe@localhost user joe had it at "
        "20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC, dropped\n");
    EXPECT_EQ(std::regex_search(log, dropped), c.copies == 1) << log;
    if (c.copies == 2) {
      EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
    }
  }
}

// The trace reads the journal and shows its answer, and writes nothing.
TEST(JournalE2e, TheTraceShowsTheJournalsAnswerAndWritesNothing) {
  Site site("USERS = joe ann\nLOCALS = localhost\nEXITCODES = SYSEXITS\nDUPLICATES = DROP\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  ProcessResult before = site.Run({"--trace", "Main"}, kFirst);
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_FALSE(site.dir().Exists("spool/postvane-journal"));
  EXPECT_NE(before.out.find("      journal: Mailbox:joe for joe@localhost is not recorded for this message: "
                            "delivered, then recorded\n"
                            "      duplicates: joe has not had Message-ID <1.2@remote.test>: kept\n"
                            "      mailbox joe:"),
            std::string::npos)
      << before.out;
  ASSERT_EQ(site.Run({"Main"}, kFirst).exit_code, 0);
  const std::string db = site.Read("spool/postvane-journal/journal.sqlite");
  const std::string rollback = site.Read("spool/postvane-journal/journal.sqlite-journal");
  ProcessResult after = site.Run({"--trace", "Main"}, kRetry);
  EXPECT_NE(after.out.find("      journal: Mailbox:joe for joe@localhost is recorded for this message: "
                           "already delivered, skipped\n"),
            std::string::npos)
      << after.out;
  EXPECT_EQ(after.out.find("mailbox joe:"), std::string::npos) << after.out;
  ProcessResult other = site.Run({"--trace", "Main"}, HandedOver("x", "<1.2@remote.test>", "other\r\n"));
  EXPECT_TRUE(std::regex_search(other.out, std::regex("      duplicates: joe had Message-ID <1\\.2@remote\\.test> "
                                                      "at [0-9-]+ [0-9:]+ UTC: dropped\n")))
      << other.out;
  EXPECT_EQ(site.Read("spool/postvane-journal/journal.sqlite"), db);
  EXPECT_EQ(site.Read("spool/postvane-journal/journal.sqlite-journal"), rollback);
  EXPECT_EQ(Copies(site, "joe"), 1);
}

// A journal that cannot be used never stops a delivery: the run delivers as
// without it and logs why; --check and --sweep say how to mend it.
TEST(JournalE2e, ADamagedJournalDeliversAsWithoutItAndIsNamedByCheckAndSweep) {
  Site site("USERS = joe\nLOCALS = localhost\nEXITCODES = SYSEXITS\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().MakeDirectory("spool/postvane-journal");
  chmod(site.dir().At("spool/postvane-journal").c_str(), 0700);
  site.dir().Write("spool/postvane-journal/journal.sqlite", std::string(8192, 'Z'));
  EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 0);
  EXPECT_EQ(site.Run({"Main"}, kRetry).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 2);
  const std::string db = site.dir().At("spool/postvane-journal/journal.sqlite");
  const std::string why = "Journal: not used, delivering without it: " + db +
                          ": cannot be set up: the file is damaged (file is not a database)\n";
  EXPECT_EQ(LogLines(site), why + "Cfg=Main From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n" + why +
                                "Cfg=Main From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n");
  const std::string mend = "remove the directory " + site.dir().At("spool/postvane-journal/") +
                           " (as the account that runs the deliveries) and the next run starts a new journal;"
                           " the targets the old one recorded may then be delivered once more";
  const ProcessResult check = site.Run({"--check"});
  EXPECT_NE(check.exit_code, 0);
  EXPECT_NE(check.out.find("JOURNAL: the delivery journal cannot be used: " + db +
                           ": cannot be read: the file is damaged (file is not a database); " + mend),
            std::string::npos)
      << check.out;
  const ProcessResult sweep = site.Run({"--sweep"});
  EXPECT_EQ(sweep.out, "Journal not usable: " + db + ": cannot be set up: the file is damaged (file is not a "
                       "database); " + mend + "\r\n");
  std::filesystem::remove_all(site.dir().At("spool/postvane-journal"));
  EXPECT_EQ(site.Run({"Main"}, kThird).exit_code, 0);
  EXPECT_EQ(site.Run({"--check"}).exit_code, 0);
}

// SPOOLDIR may be written by other accounts. A journal directory planted
// as a link, or made by another account, is never used.
TEST(JournalE2e, AJournalAnotherAccountPlantedIsNotUsed) {
  Site site("USERS = joe\nLOCALS = localhost\nEXITCODES = SYSEXITS\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().MakeDirectory("elsewhere");
  ASSERT_EQ(symlink(site.dir().At("elsewhere").c_str(), site.dir().At("spool/postvane-journal").c_str()), 0);
  EXPECT_EQ(site.Run({"Main"}, kFirst).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(site.dir().At("elsewhere")));
  EXPECT_NE(site.LogTexts().find("Journal: not used, delivering without it: " +
                                 site.dir().At("spool/postvane-journal") + " is not a directory of its own\n"),
            std::string::npos)
      << site.LogTexts();
  std::filesystem::remove(site.dir().At("spool/postvane-journal"));
  site.dir().MakeDirectory("spool/postvane-journal");
  if (geteuid() != 0 || chown(site.dir().At("spool/postvane-journal").c_str(), 65534, 65534) != 0 ||
      chmod(site.dir().At("spool/postvane-journal").c_str(), 0777) != 0) {
    PV_FAULT_UNAVAILABLE("a directory of another account needs root to make");
  }
  EXPECT_EQ(site.Run({"Main"}, kRetry).exit_code, 0);
  EXPECT_EQ(Copies(site, "joe"), 2);
  EXPECT_TRUE(std::filesystem::is_empty(site.dir().At("spool/postvane-journal")));
  EXPECT_NE(site.LogTexts().find(site.dir().At("spool/postvane-journal") + " belongs to another account (uid 65534)\n"),
            std::string::npos)
      << site.LogTexts();
}

// The same journal behind LMTP and the command line: a message that one
// front door stored is not stored again when the other hands it over, and
// a transaction sent again over LMTP stores nothing.
TEST(JournalE2e, LmtpAndTheCommandLineShareTheJournal) {
  Site site("USERS = joe ann\nLOCALS = localhost\nEXITCODES = SYSEXITS\n");
  site.WriteRules("CONFIG = Inbound\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  // The mail server pipes a message with its lines ending in LF; over LMTP
  // they end in CR LF, which the front door takes off.
  const std::string message = kFirst.substr(kFirst.find("\r\n") + 2);  // without the envelope line
  const std::string piped = std::regex_replace(kFirst, std::regex("\r\n"), "\n");
  ASSERT_EQ(site.Run({"--recipient=joe@localhost", "Inbound"}, piped).exit_code, 0);
  const std::string transaction = "MAIL FROM:<carol@remote.test>\r\nRCPT TO:<joe@localhost>\r\n"
                                  "RCPT TO:<ann@localhost>\r\nDATA\r\n" + message + ".\r\n";
  const std::string session = "LHLO mx.test\r\n" + transaction + transaction + "QUIT\r\n";
  const ProcessResult lmtp = site.Run({"--lmtp", "Inbound"}, session);
  EXPECT_EQ(lmtp.exit_code, 0) << lmtp.err;
  EXPECT_EQ(Copies(site, "joe"), 1);
  EXPECT_EQ(Copies(site, "ann"), 1);
  EXPECT_EQ(LogLines(site),
            "Cfg=Inbound From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n"
            "Already delivered: Mailbox:joe To=joe@localhost\n"
            "Cfg=Inbound From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n"
            "Cfg=Inbound From=carol@remote.test To=ann@localhost Size=n Stat=Ok\n"
            "Already delivered: Mailbox:joe To=joe@localhost\n"
            "Cfg=Inbound From=carol@remote.test To=joe@localhost Size=n Stat=Ok\n"
            "Already delivered: Mailbox:ann To=ann@localhost\n"
            "Cfg=Inbound From=carol@remote.test To=ann@localhost Size=n Stat=Ok\n");
}

}  // namespace
}  // namespace pv::test
