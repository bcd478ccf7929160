// A rule delivers the message from its file: no copy of its bytes is written
// into SPOOLDIR, also where the rule changes the message (its header is held
// in memory, its body translated on the way into the target). A copy is
// written only for a program started by EXEC (which may change its copy) and
// for FORWARD.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/file_size_limit.h"
#include "support/site.h"
#include "support/system_call_trace.h"

namespace pv::test {
namespace {

const char kRmailEnvelope[] = "RMAIL.EXE\r\n-f\r\ncarol@remote.test\r\n-t\r\njoe@localhost\r\n";

// The envelope line of a stored message, whatever its moment.
std::string Stamped(const std::string& bytes) {
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  return std::regex_replace(bytes, kFromLine, "FROM\r\n");
}

// Files created below a directory during a traced run.
std::vector<std::string> Created(const SystemCallTrace& trace, const std::string& directory) {
  std::vector<std::string> created;
  for (const std::string& line : trace.InDirectory("openat", directory)) {
    if (line.find("O_CREAT") != std::string::npos) created.push_back(line);
  }
  return created;
}

struct ChoiceCase {
  const char* what;
  std::string rule_lines;  // between "TO = *" and the end of the block
  std::vector<std::string> options;
  std::string message;
  bool copies;
};

TEST(WorkingCopyChoiceE2e, OnlyARuleThatHandsOnTheMessageWritesACopy) {
  if (StracePath().empty()) PV_FAULT_UNAVAILABLE("strace is not installed");
  const ChoiceCase cases[] = {
      {"POP3 of an unchanged message", "ACTION = POP3\nTARGET = joe\n", {}, kPlainMessage, false},
      {"SPOOL of an unchanged message", "ACTION = SPOOL\nTARGET = %ROOT%out\n", {}, kPlainMessage, false},
      {"two targets of one rule", "ACTION = POP3\nTARGET = joe\nACTION = SPOOL2\nTARGET = %ROOT%out\n",
       {}, kPlainMessage, false},
      {"masquerade", "MASQUERADE = localhost\nACTION = POP3\nTARGET = joe\n", {}, kPlainMessage, false},
      {"translation", "XLAT = ALT-KOI\nACTION = POP3\nTARGET = joe\n", {}, kPlainMessage, false},
      {"built mail", "ACTION = POP3\nTARGET = joe\n", {"-b", "-f", "carol@remote.test"}, "text\r\n",
       false},
      {"RMAIL envelope", "ACTION = POP3\nTARGET = joe\n", {}, kRmailEnvelope + std::string(kPlainMessage),
       false},
      {"EXEC", "ACTION = EXEC\nTARGET = /bin/true %F\n", {}, kPlainMessage, true},
      {"FORWARD", "ACTION = FORWARD\nTARGET = Other joe@localhost\n", {}, kPlainMessage, true},
  };
  for (const ChoiceCase& c : cases) {
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.dir().MakeDirectory("out");
    std::string lines = std::regex_replace(c.rule_lines, std::regex("%ROOT%"), site.root());
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\n" + lines +
                    "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    std::string input = site.WriteMessage("a.msg", c.message);
    std::vector<std::string> args = c.options;
    args.push_back("Main");
    args.push_back(input);
    SystemCallTrace trace = TraceRun(site, args, "", "openat");
    EXPECT_EQ(trace.result.exit_code, 0) << c.what << "\n" << trace.result.out;
    EXPECT_EQ(Created(trace, RealPath(site.SpoolDir())).empty(), !c.copies) << c.what;
    EXPECT_EQ(site.Read("in/a.msg"), c.message) << c.what;
    EXPECT_TRUE(site.Files("spool").empty()) << c.what;
  }
}

// The program's %F is its own copy: what it writes there reaches the targets
// after it in the same rule, as before, and never the input file; a target
// before it gets the message as it came.
TEST(WorkingCopyChoiceE2e, ExecChangesItsOwnCopyAndNotTheInput) {
  Site site("USERS = joe ann\nLOCALS = localhost\n");
  site.dir().Write("change", "#!/bin/sh\nprintf 'added by the program\\r\\n' >> \"$1\"\n");
  chmod(site.dir().At("change").c_str(), 0755);
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ann\nACTION = EXEC\n"
                  "TARGET = " + site.dir().At("change") + " %F\nACTION = POP3\nTARGET = joe\n");
  std::string input = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult run = site.Run({"Main", input});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(site.Read("in/a.msg"), kPlainMessage);
  EXPECT_EQ(Stamped(site.Read("mail/ann")), "FROM\r\n" + std::string(kPlainMessage));
  EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n" + std::string(kPlainMessage) + "added by the program\r\n");
  EXPECT_TRUE(site.Files("spool").empty());
}

// SPOOLDIR on a full file system: a message that no rule changes needs no
// room there and is delivered whole, from a file and from standard input
// alike once its capture fits.
TEST(WorkingCopyChoiceE2e, AMessageLargerThanSpoolDirsDiskNeedsNoRoomThere) {
  std::string large = kPlainMessage;
  while (large.size() < (2u << 20)) large += "a line of a message larger than the spool's disk\r\n";
  // Translated: the added Content-Type line, the body through the table
  // (its text is ASCII, which no table changes).
  std::string translated = large;
  translated.insert(translated.find("\r\n\r\n") + 2, "Content-Type: text/plain; charset=koi8-r\r\n");
  const struct {
    const char* rule;
    const std::string& stored;
  } cases[] = {{"", large}, {"XLAT = ALT-KOI\n", translated}};
  for (const auto& c : cases) {
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\n") + c.rule + "ACTION = POP3\nTARGET = joe\n");
    const std::string input = site.WriteMessage("large.msg", large);
    SmallDisk disk(site.SpoolDir(), 1 << 20);
    if (!disk.mounted()) PV_FAULT_UNAVAILABLE(NoMountMessage(disk));
    ProcessResult run = site.Run({"Main", input});
    ASSERT_EQ(run.exit_code, 0) << c.rule << run.out;
    EXPECT_TRUE(Stamped(site.Read("mail/joe")) == "FROM\r\n" + c.stored) << c.rule;
    EXPECT_TRUE(site.Files("spool").empty());
  }
}

// A message file that is itself the single-file mailbox it is routed into:
// the mailbox gets one copy of what it held, byte for byte what a copy of the
// file made beforehand would have given.
TEST(WorkingCopyChoiceE2e, AMailboxRoutedIntoItselfGetsOneCopyOfWhatItHeld) {
  static const std::regex kDate(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})");
  struct Case {
    const char* pop3type;
    const char* box;
    const char* rule;  // before ACTION: a translation reads the mailbox during its own append
  } cases[] = {{"POP3D", "mail/joe", ""},
               {"UUPC_EXT", "mail/joe.MBX", ""},
               {"MBOX", "mail/joe", ""},
               {"POP3D", "mail/joe", "XLAT = ALT-KOI\n"},
               {"MBOX", "mail/joe", "XLAT = KOI-WIN\n"}};
  test::FileSizeLimit cap(16u << 20);  // a copy that ran on would fail, not fill the disk
  for (const Case& c : cases) {
    std::string results[2];
    for (int itself = 0; itself < 2; ++itself) {
      Site site(std::string("USERS = joe\nLOCALS = localhost\nMAILEXT = MBX\nPOP3TYPE = ") + c.pop3type +
                "\n");
      site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\n") + c.rule +
                      "ACTION = POP3\nTARGET = joe\n");
      site.dir().Write(c.box, kPlainMessage);
      std::string input = itself ? site.dir().At(c.box) : site.WriteMessage("copy.msg", kPlainMessage);
      ProcessResult run = site.Run({"Main", input});
      ASSERT_EQ(run.exit_code, 0) << c.pop3type << " " << run.out;
      results[itself] = std::regex_replace(site.Read(c.box), kDate, "DATE");
    }
    EXPECT_EQ(results[1], results[0]) << c.pop3type << " " << c.rule;
    EXPECT_GT(results[1].size(), 2 * (sizeof(kPlainMessage) - 1)) << c.pop3type << " " << c.rule;
  }
}

}  // namespace
}  // namespace pv::test
