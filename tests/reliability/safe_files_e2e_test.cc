// End-to-end safety of the files the program makes: temporary files and
// mailboxes only their owner can read, spool files as the umask allows, no mail
// through a link planted where a mailbox should be, and no file name ever
// taken from the text of a message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "reliability/fault_support.h"
#include "support/directory_names.h"
#include "support/site.h"

namespace pv::test {
namespace {

// Runs the binary in the site with the given umask.
ProcessResult RunWithUmask(Site& site, const char* mask, const std::vector<std::string>& args,
                           const std::string& input = "") {
  ProcessSpec spec;
  spec.binary = "/bin/sh";
  spec.args = {"-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"", POSTVANE_BINARY};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = site.env();
  spec.cwd = site.root();
  spec.input = input;
  return RunProcess(spec);
}

// An executable script that appends "<mode> <name>" for every file in
// SPOOLDIR, as the run sees them while it runs the script, to modes.out.
std::string SpoolModeRecorder(Site& site) {
  const std::string script = site.dir().At("record-modes");
  site.dir().Write("record-modes", "#!/bin/sh\n"
                                   "find '" + site.SpoolDir() + "' -maxdepth 1 -type f -printf '%m %f\\n' >> '" +
                                       site.dir().At("modes.out") + "'\n");
  chmod(script.c_str(), 0755);
  return script;
}

// The modes recorded by SpoolModeRecorder, by file name.
std::map<std::string, std::set<std::string>> RecordedModes(const Site& site) {
  std::map<std::string, std::set<std::string>> modes;
  std::string text = site.Read("modes.out");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t blank = line.find(' ');
    modes[line.substr(blank + 1)].insert(line.substr(0, blank));
    start = end + 1;
  }
  return modes;
}

// ---------------------------------------------------------------- modes

// Working copies, body-only copies, the capture of standard input and
// re-routed report files hold mail that is not yet anybody's: mode 0600
// whatever the umask (000 here, so that anything made 0666 would show).
TEST(SafeFilesE2e, TemporaryFilesAreOnlyForTheirOwner) {
  Site site("USERS = joe\nLOCALS = localhost\nPOSTMASTERS = pm\nERRCFG = Err\n");
  const std::string recorder = SpoolModeRecorder(site);
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\n"
                  "ACTION = EXEC\nTARGET = " + recorder + " %F2\n"
                  "ACTION = POP3\nTARGET = nobody\n"
                  "CONFIG = Err\nFROM = *\nTO = *\n"
                  "ACTION = EXEC\nTARGET = " + recorder + "\n"
                  "ACTION = POP3\nTARGET = pm\n");
  ProcessResult run = RunWithUmask(site, "000", {"Main"}, kPlainMessage);
  EXPECT_EQ(run.exit_code, 1) << run.out;  // nobody is an unknown user
  // At least the capture, the working copy, the body-only copy, the report
  // file and the report's working copy were seen, each only ever as 0600.
  const auto modes = RecordedModes(site);
  EXPECT_GE(modes.size(), 5u) << site.Read("modes.out");
  for (const auto& [name, seen] : modes) {
    EXPECT_EQ(seen, std::set<std::string>{"600"}) << name;
  }
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

// Mailboxes are their owner's alone whatever the umask: mailbox files and
// message files 0600, mailbox directories 0700, or the MAILBOXMODE bits
// (directories with x where r is set). Spool files, the index and the queue
// are read by programs of other users and keep 0666 (0777) less the umask,
// and so does the saved copy of a report under spool/BAD.
TEST(SafeFilesE2e, MailboxesArePrivateAndSpoolFilesFollowTheUmask) {
  struct Layout {
    const char* type;
    std::set<std::string> mail;  // what appears under mail/, message numbers as "N"
  } layouts[] = {
      {"POP3D", {"mail/joe", "mail/pm"}},
      {"UUPC_EXT", {"mail/joe.MBX", "mail/pm.MBX"}},
      {"WEASEL", {"mail/joe", "mail/joe/N.MSG", "mail/pm", "mail/pm/N.MSG"}},
      {"MBOX", {"mail/joe", "mail/pm"}},
      {"MAILDIR", {"mail/joe", "mail/joe/cur", "mail/joe/new", "mail/joe/new/N", "mail/joe/tmp", "mail/pm",
                   "mail/pm/cur", "mail/pm/new", "mail/pm/new/N", "mail/pm/tmp"}},
  };
  // Each umask with a MAILBOXMODE of its own: 000 shows that nothing
  // private is widened by the umask, 077 that MAILBOXMODE is had in full.
  struct Case {
    const char* mask;
    unsigned spool_file;
    unsigned spool_directory;
    const char* line;
    unsigned mail_file;
    unsigned mail_directory;
  } cases[] = {
      {"022", 0644, 0755, "", 0600, 0700},
      {"000", 0666, 0777, "", 0600, 0700},
      {"077", 0600, 0700, "MAILBOXMODE = 0660\n", 0660, 0770},
      {"002", 0664, 0775, "MAILBOXMODE = 644\n", 0644, 0755},
  };
  const std::regex number("/[0-9]+\\.MSG$");
  const std::regex maildir_name("/new/[^/]+$");
  for (const Case& c : cases) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string("umask ") + c.mask + ", " + layout.type + ", " + c.line);
      Site site(std::string("USERS = joe\nLOCALS = localhost\nPOSTMASTERS = pm\nERRPOSTMASTER = FILE\n"
                            "MAILEXT = MBX\nPOP3TYPE = ") + layout.type + "\n" + c.line);
      for (const char* q : {"q1", "q2", "q3", "q4"}) site.dir().MakeDirectory(q);
      site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\n"
                      "ACTION = POP3\nTARGET = joe\n"
                      "ACTION = POP3\nTARGET = nobody\n"  // a report into pm's mailbox, a saved copy
                      "ACTION = SPOOL\nTARGET = " + site.dir().At("q1") + "\n"
                      "ACTION = SPOOL2\nTARGET = " + site.dir().At("q2") + "\n"
                      "ACTION = SPOOL3\nTARGET = " + site.dir().At("q3") + "\n"
                      "ACTION = SPOOL4\nTARGET = " + site.dir().At("q4") + "\n");
      const auto before = Tree(site.root());
      ProcessResult run = RunWithUmask(site, c.mask, {"Main", site.WriteMessage("a.msg", kPlainMessage)});
      EXPECT_EQ(run.exit_code, 1) << run.out;

      std::set<std::string> mail;
      std::set<std::string> spooled;
      for (const auto& [name, entry] : Tree(site.root())) {
        if (before.count(name) != 0 || name.rfind("in/", 0) == 0 || name.rfind("sem", 0) == 0 ||
            name == "postvane.log") {
          continue;
        }
        const bool mailbox = name.rfind("mail/", 0) == 0;
        (mailbox ? mail : spooled)
            .insert(std::regex_replace(std::regex_replace(name, number, "/N.MSG"), maildir_name, "/new/N"));
        const unsigned expected = mailbox ? (entry.kind == 'd' ? c.mail_directory : c.mail_file)
                                          : (entry.kind == 'd' ? c.spool_directory : c.spool_file);
        EXPECT_EQ(entry.mode, expected) << name;
      }
      EXPECT_EQ(mail, layout.mail) << Describe(Tree(site.root()));
      // BAD/ and the saved copy, the message files of q1 to q3, INDEX.LST,
      // the .IDX file and the queue file.
      EXPECT_EQ(spooled.size(), 8u) << Describe(Tree(site.root()));
      EXPECT_EQ(spooled.count("q2/INDEX.LST"), 1u);
      EXPECT_EQ(spooled.count("spool/BAD"), 1u);
    }
  }
}

// ---------------------------------------------------------------- a link where a mailbox directory should be

// A directory mailbox that is a symbolic link to a directory elsewhere:
// following it would put mail wherever whoever planted the link wanted.
TEST(SafeFilesE2e, ADirectoryMailboxThatIsALinkGetsNoMail) {
  Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = WEASEL\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  site.dir().MakeDirectory("outside");
  ASSERT_EQ(symlink(site.dir().At("outside").c_str(), (site.MailDir() + "joe").c_str()), 0);
  const std::string input = site.WriteMessage("a.msg", kPlainMessage);
  ProcessResult run = site.Run({"-k", "Main", input});
  EXPECT_EQ(run.exit_code, 3) << run.out;
  const std::string text = "Cannot create a unique file in " + site.MailDir() + "joe/";
  EXPECT_EQ(run.out, "Postvane/2 Version 0.5.9a\r\n\r\n" + text + "\r\n");
  EXPECT_EQ(site.Files("outside"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(input), kPlainMessage);
}

// ---------------------------------------------------------------- names from message text

// Addresses and subjects that read like paths: none of them may name a
// file. With TARGET = * the local part of each recipient is looked up in
// USERS, which has none of them: each is reported as an unknown user to the
// postmaster, and no file appears anywhere but in the postmaster's mailbox.
// In the second form the sender, given with -f, gets a copy of the report
// too, routed under the same block, so the sender's address is a recipient
// whose local part is looked up in turn.
TEST(SafeFilesE2e, PathsInMessageTextNeverBecomeFileNames) {
  // A file of the test's own, named by its absolute path like /etc/passwd
  // (which other programs may change meanwhile): it must stay as it is.
  TempDir outside;
  outside.Write("accounts", "root:x:0:0:root:/root:/bin/sh\n");
  const std::string watched = outside.At("accounts");
  const std::vector<std::string> locals = {
      "../../escape", "..\\..\\escape", "../mail/../../escape", "/etc/passwd",
      "c:\\escape",   "C:escape",       "..",                   "joe/../../escape",
      "\\\\server\\share\\escape", watched,
  };
  for (const bool sender_copy : {false, true}) {
    for (const std::string& local : locals) {
      SCOPED_TRACE(std::string(local) + (sender_copy ? ", with a copy for the sender" : ""));
      Site site(std::string("USERS = joe\nLOCALS = localhost\nPOSTMASTERS = pm\n") +
                (sender_copy ? "ERRCFG = Main\nERRUSER = BODY\n" : ""));
      site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
      const std::string address = std::string(local) + "@localhost";
      const std::string message = std::string("From: \"") + local + "\" <" + address + ">\r\n"
                                  "To: " + address + "\r\n"
                                  "Subject: " + local + "\r\n"
                                  "\r\n"
                                  "see " + local + "\r\n";
      const std::string input = site.WriteMessage("a.msg", message);
      const auto before = Tree(site.root());
      std::vector<std::string> args = {"Main", input};
      if (sender_copy) args.insert(args.begin(), {"-f", address, "-t", address});
      ProcessResult run = site.Run(args);
      EXPECT_EQ(run.exit_code, 1) << run.out;

      std::set<std::string> made;
      for (const auto& [name, entry] : Tree(site.root())) {
        if (before.count(name) == 0 && name != "postvane.log" && name.rfind("sem", 0) != 0) {
          made.insert(name);
        }
      }
      EXPECT_EQ(made, std::set<std::string>{"mail/pm"});
      EXPECT_NE(site.Read("mail/pm").find(std::string("Unknown user \"") + local + "\"."),
                std::string::npos);
      EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists("/tmp/escape"));
      EXPECT_FALSE(std::filesystem::exists("/escape"));
    }
  }
  EXPECT_EQ(ReadFile(watched), "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_EQ(SortedNames(outside.path()), std::vector<std::string>{"accounts"});
}

}  // namespace
}  // namespace pv::test
