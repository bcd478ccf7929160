// End-to-end LOGDETAIL: after each "Cfg=" line, one line per delivered copy
// naming its destination, size, Message-ID and recipient (and the address an
// alias replaced). The built binary, a site of its own, exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: jo@localhost\r\n"
    "Message-ID: <1.2@remote.test>\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";
// The size of the delivered copy: the alias makes its To: field one byte longer.
const std::string kSize = std::to_string(sizeof(kMessage));

// A site whose mail for jo@localhost reaches joe through ALIAS.
Site AliasSite(const std::string& extra) {
  return Site("USERS = joe ann\nLOCALS = localhost\nALIAS = joe@localhost jo@localhost\n" + extra);
}

TEST(LogDetailE2e, OffByDefaultAndWhenSetToNo) {
  for (const char* extra : {"", "LOGDETAIL = no\n"}) {
    Site site = AliasSite(extra);
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    ProcessResult r = site.Run({"Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(site.LogTexts(),
              "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + kSize + " Stat=Ok\n")
        << extra;
  }
}

// Each mailbox layout names its file or directory; the recipient an alias
// made is shown beside the one the message gave. The size is the stored
// copy's: a message file of its own holds the envelope line its layout puts
// in front (a Maildir puts none).
TEST(LogDetailE2e, MailboxLinesInEveryLayoutWithTheOriginalRecipient) {
  struct Case {
    const char* extra;
    const char* joe;  // the destinations below the site
    const char* ann;
    bool own_file;    // the message is a file of its own: its size is the file's
  };
  const Case cases[] = {
      {"", "mail/joe", "mail/ann", false},
      {"POP3TYPE = UUPC_EXT\nMAILEXT = MBX\n", "mail/joe.MBX", "mail/ann.MBX", false},
      {"POP3TYPE = WEASEL\n", "mail/joe/n.MSG", "mail/ann/n.MSG", true},
      {"POP3TYPE = OS2POPS\n", "mail/joe/n.MSG", "mail/ann/n.MSG", true},
      {"POP3TYPE = MBOX\n", "mail/joe", "mail/ann", false},
      {"POP3TYPE = MAILDIR\n", "mail/joe/new/n", "mail/ann/new/n", true},
  };
  // The size of the one message file below a mailbox directory.
  auto file_size = [](const Site& site, const std::string& directory) {
    std::vector<std::string> names = site.VisibleFiles(directory);
    return names.size() == 1 ? site.Read(directory + "/" + names[0]).size() : 0;
  };
  // A message of its own is named by its file, whose name is drawn afresh.
  auto drawn = [](const std::string& log) {
    std::string out = std::regex_replace(log, std::regex("/[0-9]+\\.MSG "), "/n.MSG ");
    return std::regex_replace(out, std::regex("/new/[^ ]+,S=[0-9]+ "), "/new/n ");
  };
  for (const Case& c : cases) {
    Site site = AliasSite(std::string("LOGDETAIL = yes\n") + c.extra);
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = * ann\n");
    ProcessResult r = site.Run({"Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string stored = kSize;
    if (c.own_file) {
      const std::string joe = std::string(c.joe).substr(0, std::string(c.joe).rfind('/'));
      stored = std::to_string(file_size(site, joe));
      // An OS2POPS or WEASEL file holds the envelope line the layout puts
      // in front; a Maildir file holds the copy as it is.
      EXPECT_EQ(stored == kSize, std::string(c.extra) == "POP3TYPE = MAILDIR\n") << stored;
    }
    std::string tail = " Size=" + stored + " Message-ID=<1.2@remote.test> To=joe@localhost Orig-To=jo@localhost\n";
    EXPECT_EQ(drawn(site.LogTexts()),
              "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + kSize + " Stat=Ok\n" +
                  "Dest=Mailbox:" + site.root() + c.joe + tail +
                  "Dest=Mailbox:" + site.root() + c.ann + tail)
        << c.extra;
  }
}

// Spool, queue, program and forward lines in the order of the TARGETs; the
// copies a forwarded message gets follow the line of its forward; a rule's own
// ALIAS shows as well; a message without Message-ID shows "-"; a program
// that cannot be started gets no line.
TEST(LogDetailE2e, EveryKindOfDestinationInOrder) {
  Site site("USERS = joe\nLOCALS = localhost\nLOGDETAIL = 1\n");
  site.dir().MakeDirectory("out");
  site.dir().Write("ok.sh", "#!/bin/sh\nexit 0\n");
  chmod(site.dir().At("ok.sh").c_str(), 0755);
  site.WriteRules(
      "CONFIG = Main\nFROM = *\nTO = *\nALIAS = joe@localhost boss@localhost\n"
      "ACTION = SPOOL2\nTARGET = " + site.root() + "out\n"
      "ACTION = WSPOOL\nTARGET = " + site.root() + "out\n"
      "ACTION = EXEC\nTARGET = " + site.root() + "ok.sh %F\n"
      "ACTION = EXEC\nTARGET = " + site.root() + "missing.sh %F\n"
      "ACTION = FORWARD\nTARGET = Other joe@localhost\n"
      "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  const std::string message =
      "From: carol@remote.test\r\nTo: boss@localhost\r\n\r\nbody\r\n";
  ProcessResult r = site.Run({"Main", site.WriteMessage("a.msg", message)});
  EXPECT_EQ(r.exit_code, 1) << r.out;  // the missing program is reported; it took nothing over
  const std::string size = std::to_string(message.size() - 1);  // To: boss became To: joe
  const std::string tail = " Size=" + size + " Message-ID=- To=joe@localhost Orig-To=boss@localhost\n";
  // A queue file holds its queue header before the copy: its size is the file's.
  std::string queue_size;
  for (const std::string& name : site.Files("out")) {
    if (name.ends_with(".FWD")) queue_size = std::to_string(site.Read("out/" + name).size());
  }
  EXPECT_GT(std::stoul(queue_size), message.size());
  const std::string queue_tail =
      " Size=" + queue_size + " Message-ID=- To=joe@localhost Orig-To=boss@localhost\n";
  // A spool delivery names the file it made (its number is drawn afresh).
  const std::string log = std::regex_replace(site.LogTexts(), std::regex("out/[0-9]+\\."), "out/n.");
  EXPECT_EQ(log,
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + size + " Stat=Bad\n" +
                "Dest=Spool:" + site.root() + "out/n.MSG" + tail +
                "Dest=Queue:" + site.root() + "out/n.FWD" + queue_tail +
                "Dest=Exec:" + site.root() + "ok.sh" + tail +
                "Dest=Forward:Other" + tail +
                "Dest=Mailbox:" + site.root() + "mail/joe Size=" + size +
                " Message-ID=- To=joe@localhost\n");
}

// The Message-ID as the header gives it: the first field of that name, in
// any letter case, with or without a blank after the colon, or folded onto
// the next line; "-" without one.
TEST(LogDetailE2e, MessageIdInItsForms) {
  struct Case {
    const char* lines;  // header lines after To:
    const char* shown;
  };
  const Case cases[] = {
      {"Message-ID: <a@x>\r\n", "<a@x>"},
      {"message-id:<b@x>\r\n", "<b@x>"},
      {"Message-Id:\r\n <c@x>\r\n", "<c@x>"},
      {"Message-ID: <d@x>\r\nMessage-ID: <e@x>\r\n", "<d@x>"},
      {"X-Message-ID: <f@x>\r\n", "-"},
      {"Subject: Message-ID: <g@x>\r\n", "-"},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\nLOCALS = localhost\nLOGDETAIL = yes\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    const std::string message = "From: a@b\r\nTo: joe@localhost\r\n" + std::string(c.lines) + "\r\nx\r\n";
    ProcessResult r = site.Run({"Main", site.WriteMessage("a.msg", message)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(site.LogTexts(), "Cfg=Main From=a@b To=joe@localhost Size=" + std::to_string(message.size()) +
                                   " Stat=Ok\nDest=Mailbox:" + site.root() + "mail/joe Size=" +
                                   std::to_string(message.size()) + " Message-ID=" + c.shown +
                                   " To=joe@localhost\n")
        << c.lines;
  }
}

// Once per recipient: each run's copies follow its own line.
TEST(LogDetailE2e, EachRecipientsRunListsItsOwnCopies) {
  Site site("USERS = joe ann\nLOCALS = localhost\nLOGDETAIL = yes\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  ProcessResult r = site.Run({"-t", "joe, ann", "Main", site.WriteMessage("a.msg", kMessage)});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string size = std::to_string(sizeof(kMessage) - 1);
  std::string expected;
  for (const char* user : {"joe", "ann"}) {
    expected += "Cfg=Main From=carol@remote.test To=" + std::string(user) + "@localhost Size=" + size +
                " Stat=Ok\nDest=Mailbox:" + site.root() + "mail/" + user + " Size=" + size +
                " Message-ID=<1.2@remote.test> To=" + user + "@localhost\n";
  }
  EXPECT_EQ(site.LogTexts(), expected);
}

// A run without a log line (-n, NOLOG) writes no detail either; a message
// nobody could take gets no detail line for its report.
TEST(LogDetailE2e, NoDetailWithoutTheRunsLineOrForAReport) {
  {
    Site site = AliasSite("LOGDETAIL = yes\nNOLOG = quiet\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n"
                    "CONFIG = Quiet\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    std::string message = site.WriteMessage("a.msg", kMessage);
    EXPECT_EQ(site.Run({"-n", "Main", message}).exit_code, 0);
    EXPECT_EQ(site.Run({"Quiet", message}).exit_code, 0);
    EXPECT_EQ(site.LogTexts(), "");
    EXPECT_NE(site.Read("mail/joe"), "");
  }
  {
    Site site("USERS = postmaster\nLOCALS = localhost\nLOGDETAIL = yes\nERRCFG = Errors\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = nobody\n"
                    "CONFIG = Errors\nFROM = *\nTO = *\nACTION = POP3\nTARGET = postmaster\n");
    ProcessResult r = site.Run({"Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(site.LogTexts(),
              "Cfg=Main From=carol@remote.test To=jo@localhost Size=" +
                  std::to_string(sizeof(kMessage) - 1) + " Stat=Bad\n");
    EXPECT_NE(site.Read("mail/postmaster").find("Unknown user \"nobody\"."), std::string::npos);
  }
}

}  // namespace
}  // namespace pv::test
