// End-to-end routing: the built binary, a site of its own, exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "support/site.h"

namespace pv::test {
namespace {

// The envelope line of a stored message, whatever its moment.
std::string Stamped(const std::string& bytes) {
  // A line such as "From Postvane Mon Dec 07 09:05:03 2026" becomes FROM, at every place it
  // occurs. A line of any other form, for instance with a one-digit day, stays as it is and makes
  // the comparison with the expected bytes fail, so this checks the format as well.
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  return std::regex_replace(bytes, kFromLine, "FROM\r\n");
}

// TARGET = * delivers to the mailbox named by the recipient's user, so joe@localhost ends up in
// mail/joe.
const char kRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *@LOCALS\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

// Two deliveries are needed to see the separator: the two blank lines stand between the messages,
// and nothing follows the last one.
TEST(RoutingE2e, Pop3dMailboxGetsFromLineThenSeparatorAndLogLine) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult first = site.Run({"Main", message});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  ProcessResult second = site.Run({"Main", message});
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_EQ(Stamped(site.Read("mail/joe")),
            "FROM\r\n" + std::string(kPlainMessage) + "\r\n\r\nFROM\r\n" + kPlainMessage);
  // The subtraction drops the terminating NUL of the array. The logged size is that of the message
  // as given, without the envelope line and the separator that delivery adds.
  std::string size = std::to_string(sizeof(kPlainMessage) - 1);
  EXPECT_EQ(site.LogTexts(),
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + size + " Stat=Ok\n" +
                "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + size + " Stat=Ok\n");
}

struct LayoutCase {
  const char* pop3type;
  const char* extra;
};

TEST(RoutingE2e, EveryMailboxLayout) {
  {
    Site site("USERS = joe\nPOP3TYPE = UUPC_EXT\nMAILEXT = MBX\n");
    site.WriteRules(kRules);
    std::string message = site.WriteMessage("a.msg", kPlainMessage);
    site.Run({"Main", message});
    site.Run({"Main", message});
    // In this layout a line of twenty 0x01 bytes precedes every message, the first included, while
    // the blank lines still come only between two messages.
    std::string separator = std::string(20, '\x01') + "\r\n";
    EXPECT_EQ(Stamped(site.Read("mail/joe.MBX")),
              separator + "FROM\r\n" + kPlainMessage + "\r\n\r\n" + separator + "FROM\r\n" + kPlainMessage);
  }
  for (const char* type : {"WEASEL", "OS2POPS"}) {
    Site site(std::string("USERS = joe\nPOP3TYPE = ") + type + "\n");
    site.WriteRules(kRules);
    std::string message = site.WriteMessage("a.msg", kPlainMessage);
    site.Run({"Main", message});
    site.Run({"Main", message});
    // These two layouts keep a directory per user with one file per message, so two runs must
    // leave two files and neither may hold a separator.
    std::vector<std::string> files = site.Files("mail/joe");
    ASSERT_EQ(files.size(), 2u) << type;
    for (const std::string& name : files) {
      // The name is a number of one to eight digits without leading zeros: 12345678.MSG and 0.MSG
      // pass, 007.MSG does not. Zero needs its own alternative because the first one demands a
      // leading 1 to 9.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"([1-9]\d{0,7}\.MSG|0\.MSG)"))) << name;
      EXPECT_EQ(Stamped(site.Read("mail/joe/" + name)), "FROM\r\n" + std::string(kPlainMessage));
    }
  }
}

TEST(RoutingE2e, MessageWithEnvelopeLineGetsNoSecondOne) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  std::string bytes = "From carol@remote.test Mon Dec  7 09:05:03 2026\r\n" + std::string(kPlainMessage);
  std::string message = site.WriteMessage("a.msg", bytes);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 0);
  // Compared without Stamped, because the message must be stored byte for byte with the envelope
  // line it brought along.
  EXPECT_EQ(site.Read("mail/joe"), bytes);
}

TEST(RoutingE2e, UnknownUserFailsTheMessage) {
  Site site("USERS = ann\n");
  site.WriteRules(kRules);
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult r = site.Run({"Main", message});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(site.LogTexts().find("To=joe@localhost Size=78 Stat=Bad\n"), std::string::npos)
      << site.LogTexts();
  // With -0 the same failed delivery ends with exit code 0. The log is checked before this run, so
  // the Stat=Bad line found there comes from the first one.
  EXPECT_EQ(site.Run({"-0", "Main", message}).exit_code, 0);
}

// Three spellings meet here: JOE in USERS, Joe in the rule and joe on disk. The user must be found
// whatever the case, and the directory that already exists must be used, not a second one created
// beside it.
TEST(RoutingE2e, UsersEntryCaseAndExistingDirectoryCase) {
  Site site("USERS = JOE\nPOP3TYPE = WEASEL\n");
  site.dir().MakeDirectory("mail/joe");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = Joe\n");
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 0);
  EXPECT_EQ(site.Files("mail/joe").size(), 1u);
  EXPECT_FALSE(site.dir().Exists("mail/JOE"));
}

TEST(RoutingE2e, WildcardOverThreeFilesWithTheFirstFailing) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  // The recipient nobody is not in USERS, so this message fails. The other two must still be
  // delivered, while the exit code keeps the failure.
  site.WriteMessage("1.msg", "From: a@b\r\nTo: nobody@localhost\r\n\r\nx\r\n");
  site.WriteMessage("2.msg", kPlainMessage);
  site.WriteMessage("3.msg", kPlainMessage);
  ProcessResult r = site.Run({"Main", site.root() + "in/*.msg"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // Read before the next run, which goes over the same files again and adds two more messages to
  // the mailbox.
  EXPECT_EQ(Stamped(site.Read("mail/joe")),
            "FROM\r\n" + std::string(kPlainMessage) + "\r\n\r\nFROM\r\n" + kPlainMessage);
  EXPECT_EQ(site.Run({"-0", "Main", site.root() + "in/*.msg"}).exit_code, 0);
}

TEST(RoutingE2e, NoMatchingFileIsFatal) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  ProcessResult r = site.Run({"Main", site.root() + "in/*.none"});
  EXPECT_EQ(r.exit_code, 3);
  std::string spec = site.root() + "IN/*.NONE";
  // The error names the path in upper case, and that includes the temporary root, so the whole
  // string is converted. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (char& c : spec) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The console gets the banner and the bare text, the log gets the same text after "FATAL ERROR:
  // ". The exit code is 3 here, against 1 for a message that could not be delivered.
  EXPECT_EQ(r.out, "Postvane/2 Version 0.5.9a\r\n\r\nFile or path " + spec + " not found\r\n");
  EXPECT_EQ(site.LogTexts(), "FATAL ERROR: File or path " + spec + " not found\n");
}

TEST(RoutingE2e, ListFileWithKillDeletesEveryMessageAndTheList) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  std::string a = site.WriteMessage("a.msg", kPlainMessage);
  std::string b = site.WriteMessage("b.msg", kPlainMessage);
  site.dir().Write("list.txt", a + "\r\n" + b + "\r\n");
  ProcessResult r = site.Run({"-l", "-k", "Main", site.root() + "list.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(site.dir().Exists("in/a.msg"));
  EXPECT_FALSE(site.dir().Exists("in/b.msg"));
  EXPECT_FALSE(site.dir().Exists("list.txt"));
  EXPECT_EQ(Stamped(site.Read("mail/joe")),
            "FROM\r\n" + std::string(kPlainMessage) + "\r\n\r\nFROM\r\n" + kPlainMessage);
}

TEST(RoutingE2e, EmptyLineInListFileEndsTheRun) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  std::string a = site.WriteMessage("a.msg", kPlainMessage);
  // The list reads: the message, an empty line, the message again. The first entry is delivered,
  // the empty name is fatal, and the third entry is never reached, so the mailbox holds one copy.
  // The two spaces in the expected error are where the empty name stands.
  site.dir().Write("list.txt", a + "\r\n\r\n" + a + "\r\n");
  ProcessResult r = site.Run({"-l", "Main", site.root() + "list.txt"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Postvane/2 Version 0.5.9a\r\n\r\nFile or path  not found\r\n");
  EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n" + std::string(kPlainMessage));
}

TEST(RoutingE2e, StandardInputIsCapturedRoutedAndRemoved) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  ProcessResult r = site.Run({"Main"}, kPlainMessage);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n" + std::string(kPlainMessage));
  // The captured copy of the input must not remain in the spool directory once it has been routed.
  EXPECT_TRUE(site.Files("spool").empty());
}

TEST(RoutingE2e, EmptyStandardInputIsAnEmptyMessage) {
  Site site("USERS = joe\n");
  // Without header fields the recipient becomes unknown@unknown, which matches no user, so this
  // rule accepts any recipient and names joe as a fixed target.
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  ProcessResult r = site.Run({"Main"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n");
  EXPECT_NE(site.LogTexts().find("From=unknown@unknown To=unknown@unknown Size=0 Stat=Ok"),
            std::string::npos);
}

TEST(RoutingE2e, WeaselModeExitCodes) {
  Site site("USERS = joe\nPOP3TYPE = WEASEL\n");
  site.WriteRules(kRules);
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  // The first line of the address file is the sender, the lines after it are recipients.
  site.dir().Write("ok.adr", "sender@remote.test\r\njoe@localhost\r\n");
  site.dir().Write("bad.adr", "sender@remote.test\r\nnobody@localhost\r\n");
  // Under -w success is 2 and failure is 3, so -0 turns a failure into 2 here and not into 0.
  EXPECT_EQ(site.Run({"-w", "Main", message, site.root() + "ok.adr"}).exit_code, 2);
  EXPECT_EQ(site.Run({"-w", "Main", message, site.root() + "bad.adr"}).exit_code, 3);
  EXPECT_EQ(site.Run({"-w", "-0", "Main", message, site.root() + "bad.adr"}).exit_code, 2);
  // Only the ok.adr run delivered. The message's own To field names joe, so a run with bad.adr
  // that fell back on the header would have left more files.
  EXPECT_EQ(site.Files("mail/joe").size(), 1u);
}

TEST(RoutingE2e, PerRecipientRunsEachLogTheirOwnRecipient) {
  Site site("USERS = joe ann\n");
  site.WriteRules(kRules);
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  // One -t argument may hold several recipients separated by commas, and a name without a domain
  // is logged with @localhost. The message's To field names only joe, so ann's copy comes from
  // this argument alone.
  ProcessResult r = site.Run({"-t", "joe, ann@localhost", "Main", message});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.LogTexts(),
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=78 Stat=Ok\n"
            "Cfg=Main From=carol@remote.test To=ann@localhost Size=78 Stat=Ok\n");
  EXPECT_EQ(Stamped(site.Read("mail/ann")), "FROM\r\n" + std::string(kPlainMessage));
}

TEST(RoutingE2e, ForwardRoutesTheCopyUnderAnotherBlock) {
  Site site("USERS = joe ann\n");
  // The first word of a FORWARD target is the block to run, the rest are its recipients. Other
  // then delivers to ann and to joe, each by the user name.
  site.WriteRules(
      "CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Other ann@localhost joe\n"
      "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult r = site.Run({"Main", message});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Stamped(site.Read("mail/ann")), "FROM\r\n" + std::string(kPlainMessage));
  EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n" + std::string(kPlainMessage));
  // Nested runs write no log line of their own.
  EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@remote.test To=joe@localhost Size=78 Stat=Ok\n");
}

TEST(RoutingE2e, ForwardLoopStopsAtTheRecursionLimit) {
  Site site("USERS = joe\n");
  // Main forwards to itself, so only the limit ends the run. The fatal error is logged once by the
  // nested run, and the outer run still writes its own line with Stat=Bad and ends with 1, not 3.
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Main joe\n");
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult r = site.Run({"Main", message});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(site.LogTexts(),
            "FATAL ERROR: Recursion limit (4) reached\n"
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=78 Stat=Bad\n");
}

TEST(RoutingE2e, RuleFileErrorsNameTheirLine) {
  struct Case {
    const char* rules;
    int line;
  } cases[] = {
      {"CONFIG = Other\n# comment\n\nBOGUS = 1\nCONFIG = Main\n", 4},
      {"CONFIG = Main\nFROM = *\nTO = *\nACTION = LOCAL\nTARGET = joe\n", 4},
      {"CONFIG = Main\nSIZE = 10KB\n", 2},
      {"CONFIG = Main\nXLAT = KOI8\n", 2},
      {"CONFIG = Main\nSTOP =\n", 2},
      {"CONFIG = Main\nTARGET c:\\spool\n", 2},
      {"CONFIG = Main\njust words\n", 2},
      {"CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Other\n", 5},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules(c.rules);
    std::string message = site.WriteMessage("a.msg", kPlainMessage);
    ProcessResult r = site.Run({"Main", message});
    std::string text = "Config file " + site.root() + "etc/POSTVAN2.CFG - error in line " +
                       std::to_string(c.line);
    EXPECT_EQ(r.exit_code, 3) << c.rules;
    // The whole output is compared, so the run must stop at the first fault and report nothing
    // else. The path keeps its case here.
    EXPECT_EQ(r.out, "Postvane/2 Version 0.5.9a\r\n\r\n" + text + "\r\n") << c.rules;
  }
}

TEST(RoutingE2e, NothingAfterAnArmedStopIsRead) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules + std::string("STOP = yes\nBOGUS = never checked\n"));
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 0);
}

TEST(RoutingE2e, MaskedSenderRegeneratesTheFromField) {
  Site site("USERS = joe\n");
  site.WriteRules(
      "CONFIG = Main\nFROM = *\nTO = *\nMASQUERADE = example.org\nACTION = POP3\nTARGET = joe\n");
  std::string message = site.WriteMessage("a.msg", kPlainMessage);
  EXPECT_EQ(site.Run({"Main", message}).exit_code, 0);
  EXPECT_EQ(Stamped(site.Read("mail/joe")),
            "FROM\r\nFrom: Carol <carol@example.org>\r\nTo: joe@localhost\r\nSubject: hi\r\n\r\n"
            "body line\r\n");
  // The space at the end makes sure that the logged address stops there.
  EXPECT_NE(site.LogTexts().find("From=carol@example.org "), std::string::npos);
}

// Sixteen processes append 50 messages each to one mailbox. Every message carries its own id and
// length, so a lost, doubled, cut or interleaved write can be told from the mailbox alone.
TEST(RoutingE2e, ConcurrentDeliveriesIntoOnePop3dMailbox) {
  Site site("USERS = joe\n");
  site.WriteRules(kRules);
  const int kProcesses = 16;
  const int kMessages = 50;
  for (int p = 0; p < kProcesses; ++p) {
    for (int m = 0; m < kMessages; ++m) {
      std::string id = std::to_string(p);
      id.append("-").append(std::to_string(m));
      std::string name = "p";
      name.append(std::to_string(p)).append("/").append(id).append(".msg");
      std::string bytes = "From: a@b\r\nTo: joe@localhost\r\nSubject: ";
      bytes.append(id).append("\r\n\r\n").append(id);
      // The padding grows from 0 to 49 * 97 = 4753 bytes, so writes of very different lengths
      // compete.
      bytes.append(static_cast<size_t>(m * 97), 'x').append("\r\n");
      site.WriteMessage(name, bytes);
    }
  }
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      ProcessResult r = site.Run({"Main", site.root() + "in/p" + std::to_string(p) + "/*.msg"});
      // With _exit the child skips the destructors and the test framework's exit handlers. A
      // normal return would run the destructor of its copy of the site while the other processes
      // still use the directory.
      _exit(r.exit_code);
    }
    children.push_back(pid);
  }
  // All children must have ended before the mailbox is read, or it could be seen half written.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string box = Stamped(site.Read("mail/joe"));
  std::set<std::string> seen;
  size_t pos = 0;
  while (pos < box.size()) {
    ASSERT_EQ(box.compare(pos, 6, "FROM\r\n"), 0) << "at " << pos;
    // A message ends with its own line break before the separator, so the match begins after that
    // break and the break stays part of the message. The last message has no separator behind it
    // and runs to the end of the mailbox.
    size_t end = box.find("\r\n\r\nFROM\r\n", pos);
    if (end == std::string::npos) end = box.size();
    std::string message = box.substr(pos + 6, end - pos - 6);
    std::smatch m;
    // The back references demand that the id in the body equals the one in the subject, which
    // fails when parts of two messages are mixed.
    ASSERT_TRUE(std::regex_match(message, m,
                                 std::regex("From: a@b\r\nTo: joe@localhost\r\nSubject: (\\d+)-(\\d+)\r\n"
                                            "\r\n\\1-\\2(x*)\r\n")))
        << message.substr(0, 200);
    EXPECT_EQ(m[3].length(), std::stoi(m[2]) * 97);
    // The insertion fails for an id already seen, which catches a message delivered twice. The
    // count of 16 * 50 = 800 at the end catches a lost one.
    EXPECT_TRUE(seen.insert(m[1].str() + "-" + m[2].str()).second);
    // Skips the four bytes of the separator, so the next round starts exactly at an envelope line.
    pos = end == box.size() ? end : end + 4;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kMessages));
}

}  // namespace
}  // namespace pv::test
