// End-to-end --trace: it shows where a real run delivers, and it delivers,
// writes and logs nothing itself. The built binary, sites of their own.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/site.h"
#include "support/tail_records.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;

// Every regular file below root with its bytes (symbolic links not
// followed), but the idle tail records that appends leave beside their files.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !IsIdleTailRecord(entry.path().string())) {
      files[entry.path().string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

// Every directory below root.
std::set<std::string> Directories(const std::string& root) {
  std::set<std::string> dirs;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) dirs.insert(entry.path().string());
  }
  return dirs;
}

// The text of the first entry of a log, without its date and time.
std::string FirstLogText(const std::string& log) {
  size_t end = log.find("\r\n");
  return end == std::string::npos || end < 20 ? std::string() : log.substr(20, end - 20);
}

// The example site of examples/, as demo.sh builds it, below a temporary
// directory: drive C holds postvane/ with the two configuration files and
// the mail, spool and spool-target directories.
class ExampleSite {
 public:
  ExampleSite() {
    for (const char* dir : {"c/postvane/mail", "c/postvane/spool", "c/postvane/orders",
                            "c/postvane/outgoing", "in", "sem", "tmp"}) {
      dir_.MakeDirectory(dir);
    }
    const std::string examples = std::string(POSTVANE_SOURCE_DIR) + "/examples/";
    for (const char* name : {"POSTVANE.CFG", "POSTVAN2.CFG"}) {
      dir_.Write(std::string("c/postvane/") + name, ReadFile(examples + name));
    }
    for (const auto& entry : fs::recursive_directory_iterator(examples + "messages")) {
      if (entry.is_regular_file()) {
        dir_.Write("in/" + entry.path().filename().string(), ReadFile(entry.path().string()));
      }
    }
    env_ = TestEnvironment(dir_.path());
    env_["ETC"] = dir_.At("c/postvane");
    env_["TMPDIR"] = dir_.At("tmp");
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.args = args;
    spec.env = env_;
    spec.cwd = dir_.path();
    return RunProcess(spec);
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// What the trace says a real run writes: files that change, and directories
// that get a new file.
struct Destinations {
  std::set<std::string> files;
  std::set<std::string> new_file_in;
};

Destinations Named(const std::string& trace) {
  Destinations d;
  static const std::regex kFile(R"((?:mailbox \S+: |straight into )\S+ file (\S+?),?(?: |$))");
  static const std::regex kDirectory(R"((?:mailbox \S+: |straight into )\S+ directory (\S+?),?(?: |$))");
  static const std::regex kNewFile(R"(a new file (\S+/)[nm]\.(?:MSG|IDX|FWD))");
  static const std::regex kAppended(R"(appended to (\S+))");
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kFile)) d.files.insert(m[1]);
    if (std::regex_search(line, m, kDirectory)) d.new_file_in.insert(m[1]);
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kNewFile); it != std::sregex_iterator(); ++it) {
      d.new_file_in.insert((*it)[1]);
    }
    if (std::regex_search(line, m, kAppended)) d.files.insert(m[1]);
  }
  return d;
}

TEST(TraceE2e, EveryExampleMessageGoesWhereItsTraceSays) {
  ExampleSite site;
  const std::string root = site.dir().path();
  const std::string log = site.dir().At("c/postvane/postvane.log");
  const std::vector<std::vector<std::string>> runs = {
      {"Inbound", root + "in/01-hello.msg"},
      {"Inbound", root + "in/02-cyrillic.msg"},
      {"Inbound", root + "in/03-webmaster.msg"},
      {"Inbound", root + "in/04-unknown.msg"},
      {"Inbound", root + "in/05-order.msg"},
      {"Inbound", root + "in/07-list.msg"},
      {"Inbound", root + "in/08-spam.msg"},
      {"-f", "anna@localhost", "-t", "carol@remote.test", "Outbound", root + "in/06-reply.msg"},
  };
  for (const std::vector<std::string>& args : runs) {
    const std::string name = args.back();
    std::vector<std::string> traced = {"--trace"};
    traced.insert(traced.end(), args.begin(), args.end());

    const std::map<std::string, std::string> before = Tree(root);
    const std::set<std::string> dirs_before = Directories(root);
    ProcessResult trace = site.Run(traced);
    ASSERT_EQ(trace.exit_code, 0) << name << "\n" << trace.out;
    EXPECT_EQ(Tree(root), before) << name;
    EXPECT_EQ(Directories(root), dirs_before) << name;

    ProcessResult real = site.Run(args);
    const std::map<std::string, std::string> after = Tree(root);
    std::smatch code;
    ASSERT_TRUE(std::regex_search(trace.out, code, std::regex("a real run would end with exit code (\\d+)")));
    EXPECT_EQ(std::to_string(real.exit_code), code[1].str()) << name;

    // What the real run changed, against what the trace named.
    Destinations named = Named(trace.out);
    named.files.insert(log);
    std::set<std::string> changed_files, dirs_with_new_files;
    for (const auto& [path, bytes] : after) {
      auto was = before.find(path);
      if (was != before.end() && was->second == bytes) continue;
      if (path.rfind(root + "sem/", 0) == 0) continue;  // the log's mutex
      const std::string dir = fs::path(path).parent_path().string() + "/";
      if (was == before.end() && named.files.count(path) == 0 && named.new_file_in.count(dir) != 0) {
        dirs_with_new_files.insert(dir);
      } else {
        changed_files.insert(path);
      }
    }
    EXPECT_EQ(changed_files, named.files) << name << "\n" << trace.out;
    EXPECT_EQ(dirs_with_new_files, named.new_file_in) << name << "\n" << trace.out;
    // The trace's log line is the first line the real run wrote.
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(trace.out, logged, std::regex("log line: (.*)\n"))) << trace.out;
    const std::string& log_before = before.count(log) != 0 ? before.at(log) : std::string();
    EXPECT_EQ(FirstLogText(after.at(log).substr(log_before.size())), logged[1].str()) << name;
  }
  EXPECT_TRUE(fs::is_empty(site.dir().At("tmp")));
}

}  // namespace
}  // namespace pv::test

namespace pv::test {
namespace {

// A site whose rules use every action, with a private TMPDIR of its own.
class TraceSite : public ::testing::Test {
 protected:
  TraceSite() : site_("USERS = joe ann\nLOCALS = localhost\nLOGDETAIL = yes\n" + extra_) {
    site_.dir().MakeDirectory("out");
    site_.dir().MakeDirectory("tmp");
    site_.env()["TMPDIR"] = site_.dir().At("tmp");
    site_.dir().Write("mark.sh", "#!/bin/sh\ntouch '" + site_.dir().At("ran") + "'\n");
    chmod(site_.dir().At("mark.sh").c_str(), 0755);
  }

  std::string EveryAction() const {
    const std::string out = site_.root() + "out";
    return "CONFIG = Main\nFROM = *\nTO = *\n"
           "ACTION = POP3\nTARGET = joe nobody\n"
           "ACTION = SPOOL2\nTARGET = " + out + "\n"
           "ACTION = SPOOL3\nTARGET = " + out + "\n"
           "ACTION = WSPOOL\nTARGET = " + out + "\n"
           "ACTION = EXEC\nTARGET = " + site_.root() + "mark.sh %F %F2 %FROM\n"
           "ACTION = SENDSEM\nTARGET = \\SEM32\\X\n"
           "ACTION = FORWARD\nTARGET = Other ann@localhost\n"
           "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ann\n"
           "CONFIG = Errors\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n";
  }

  // Runs the trace and expects the site to be exactly as before, the log and
  // the default log absent and the private directory gone.
  ProcessResult TraceChangesNothing(const std::vector<std::string>& args, const std::string& input = "") {
    const std::map<std::string, std::string> before = Tree(site_.root());
    const std::set<std::string> dirs = Directories(site_.root());
    ProcessResult r = site_.Run(args, input);
    EXPECT_EQ(Tree(site_.root()), before) << r.out;
    EXPECT_EQ(Directories(site_.root()), dirs) << r.out;
    EXPECT_FALSE(site_.dir().Exists("postvane.log"));
    EXPECT_FALSE(site_.dir().Exists("ran"));
    EXPECT_TRUE(fs::is_empty(site_.dir().At("tmp")));
    return r;
  }

  std::string extra_ = "ERRCFG = Errors\nERRPOSTMASTER = FILE\nERRUSER = BODY\n";
  Site site_;
};

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Message-ID: <m1@remote.test>\r\n"
    "\r\n"
    "body line\r\n";

TEST_F(TraceSite, WritesNothingForAFileOrStandardInput) {
  site_.WriteRules(EveryAction());
  std::string message = site_.WriteMessage("a.msg", kMessage);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--trace", "-k", "Main", message},
        std::vector<std::string>{"--trace", "-f", "carol@remote.test", "Main"}}) {
    ProcessResult r = TraceChangesNothing(args, kMessage);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("trace: a real run would end with exit code 1\n"), std::string::npos) << r.out;
    // The working copy and the body-only copy are named as a real run names
    // them: in SPOOLDIR.
    const std::string spool = site_.SpoolDir();
    EXPECT_TRUE(std::regex_search(r.out, std::regex("program: " + site_.root() + "mark.sh " + spool +
                                                    "[0-9]+ " + spool + "[0-9]+ carol@remote.test \\(")))
        << r.out;
  }
  // The same site does deliver for real.
  EXPECT_EQ(site_.Run({"Main", message}).exit_code, 1);
  EXPECT_TRUE(site_.dir().Exists("ran"));
  EXPECT_FALSE(site_.Files("out").empty());
}

// The reports a real run writes straight into the postmasters' mailboxes,
// the one of last resort under -0 and those past MAXREPORTS included, are
// only named.
TEST_F(TraceSite, ReportsStraightIntoMailboxesAreOnlyNamed) {
  site_.WriteConfig("USERS = joe\nLOCALS = localhost\nMAXREPORTS = 1\n");
  for (const char* rules : {"CONFIG = Main\nFROM = *\nTO = *\nACTION = FORWARD\nTARGET = Main x@localhost\n",
                            "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = nobody someone\n"}) {
    site_.WriteRules(rules);
    std::string message = site_.WriteMessage("a.msg", kMessage);
    ProcessResult r = TraceChangesNothing({"--trace", "-0", "Main", message});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("straight into POP3D file " + site_.MailDir() + "postmaster"), std::string::npos)
        << r.out;
    EXPECT_FALSE(site_.dir().Exists("mail/postmaster"));
    EXPECT_EQ(site_.Run({"-0", "Main", message}).exit_code, 0);
    EXPECT_TRUE(site_.dir().Exists("mail/postmaster")) << rules;
    fs::remove(site_.dir().At("mail/postmaster"));
    fs::remove(site_.dir().At("postvane.log"));
  }
}

// The exit code the trace names is the one the real run then returns, in
// the convention the configuration chose.
TEST_F(TraceSite, NamesTheExitCodeOfTheConfiguredConvention) {
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  std::string message = site_.WriteMessage("a.msg", kMessage);
  for (const char* convention : {"OS2", "SYSEXITS"}) {
    site_.WriteConfig(std::string("USERS = joe\nLOCALS = localhost\nEXITCODES = ") + convention + "\n");
    for (const char* recipient : {"--recipient=joe@localhost", "--recipient=zed@localhost"}) {
      ProcessResult r = TraceChangesNothing({"--trace", recipient, "Main", message});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      ProcessResult real = site_.Run({recipient, "Main", message});
      EXPECT_NE(r.out.find("trace: a real run would end with exit code " + std::to_string(real.exit_code) + "\n"),
                std::string::npos)
          << convention << " " << recipient << "\n" << r.out;
      fs::remove(site_.dir().At("postvane.log"));
      fs::remove_all(site_.dir().At("mail"));
      site_.dir().MakeDirectory("mail");
    }
  }
}

TEST_F(TraceSite, AFatalErrorIsShownButNotLogged) {
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\nACTION = BOGUS\n");
  ProcessResult r = TraceChangesNothing({"--trace", "Main", site_.WriteMessage("a.msg", kMessage)});
  EXPECT_EQ(r.exit_code, 3);
  const std::string error = "Config file " + site_.root() + "etc/POSTVAN2.CFG - error in line 6";
  EXPECT_NE(r.out.find("Postvane/2 Version 0.5.9a\r\n\r\n" + error + "\r\n"
                       "trace: a real run would end here with exit code 3 and log \"FATAL ERROR: " +
                       error + "\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(site_.dir().Exists("c/Postvane.Log"));

  // Nor is an error in the main configuration, which a real run logs.
  site_.WriteConfig("BOGUS = 1\n");
  r = TraceChangesNothing({"--trace", "Main", site_.root() + "in/a.msg"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("Config file " + site_.root() + "etc/POSTVANE.CFG - error in line 5"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(site_.dir().Exists("c/Postvane.Log"));
  EXPECT_EQ(site_.Run({"Main", site_.root() + "in/a.msg"}).exit_code, 3);
  EXPECT_NE(site_.LogTexts().find("FATAL ERROR: Config file"), std::string::npos);
}

// The whole text of one trace, byte for byte: the envelope and its sources,
// an alias, a rule that does not apply and why, one that applies, a second
// target of the same rule, the placeholders filled, a forward with its
// nested run, and the log lines a real run would write.
TEST_F(TraceSite, ShowsEachDecisionAndEachDestination) {
  site_.WriteConfig("USERS = joe ann\nLOCALS = localhost\nALIAS = joe@localhost jo@localhost\n");
  const std::string out = site_.root() + "out";
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = ann@*\nACTION = POP3\nTARGET = ann\n"
                   "TO = *\nSIZE = 1K\nACTION = POP3\nTARGET = *\n"
                   "ACTION = SPOOL3\nTARGET = " + out + "\n"
                   "ACTION = EXEC\nTARGET = notify %FROM %TO %S\n"
                   "ACTION = FORWARD\nTARGET = Other ann@localhost\n"
                   "CONFIG = Other\nFROM = *\nTO = *\nACTION = POP3\nTARGET = null\n");
  const std::string message = site_.WriteMessage(
      "a.msg", "From: carol@remote.test\r\nTo: jo@localhost\r\nSubject: a & b\r\n\r\nbody\r\n");
  ProcessResult r = TraceChangesNothing({"--trace", "Main", message});
  EXPECT_EQ(r.exit_code, 0);
  const std::string root = site_.root();
  // The working copy's name is drawn anew by every run.
  EXPECT_EQ(std::regex_replace(r.out, std::regex("spool/[0-9]+ "), "spool/WORKING "),
            "trace: nothing is delivered, no file is written, no log line is written\n"
            "message " + message + " under block Main\n"
            "  sender: carol@remote.test (the From: field)\n"
            "  recipients: joe@localhost (the X-Deliver-To:, To: and Cc: fields)\n"
            "  alias: jo@localhost becomes joe@localhost (ALIAS of the main configuration)\n"
            "  rule run for joe@localhost\n"
            "    line 5 TARGET = ann: does not apply: no TO pattern matches a recipient\n"
            "    line 9 TARGET = *: applies\n"
            "      FROM * matches the sender carol@remote.test\n"
            "      TO * matches the recipient joe@localhost\n"
            "      SIZE 1024 bytes holds\n"
            "      working copy: 68 bytes, changed header fields written anew; no translation (nothing asks for one)\n"
            "      mailbox joe: POP3D file " + root + "mail/joe, the message appended after a \"From \" line\n"
            "    line 11 TARGET = " + out + ": carried out (no condition changed since the last TARGET)\n"
            "      spool: a new file " + out + "/n.MSG and a new file " + out +
            "/m.IDX holding the line \"carol@remote.test joe@localhost " + out + "/n.MSG\"\n"
            "    line 13 TARGET = notify %FROM %TO %S: carried out (no condition changed since the last TARGET)\n"
            "      program: notify carol@remote.test joe@localhost a  b (taken to succeed)\n"
            "    line 15 TARGET = Other ann@localhost: carried out (no condition changed since the last TARGET)\n"
            "      forward: the working copy is routed again under block Other to ann@localhost\n"
            "    message " + root + "spool/WORKING under block Other\n"
            "      sender: carol@remote.test (given by the caller)\n"
            "      recipients: ann@localhost (given by the caller)\n"
            "      rule run for ann@localhost\n"
            "        line 20 TARGET = null: POP3 to NULL drops the message, nothing is delivered\n"
            "      no log line (-n, NOLOG or a nested run)\n"
            "  log line: Cfg=Main From=carol@remote.test To=joe@localhost Size=68 Stat=Ok\n"
            "trace: a real run would end with exit code 0\n");
}

// In the child, as root: an account of its own (nobody), which may read the
// site's files but write none of them.
void BecomeNobody() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
}

// --trace and --check only read: they work on a message file and a
// configuration that the account may read but not write.
TEST(TraceE2e, TraceAndCheckWorkOnFilesTheAccountMayOnlyRead) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n");
  const std::string message = site.WriteMessage("a.msg", kMessage);
  fs::copy_file(POSTVANE_BINARY, site.dir().At("postvane"));
  for (const auto& entry : fs::recursive_directory_iterator(site.root())) {
    chmod(entry.path().c_str(), entry.is_directory() ? 0555 : 0444);
  }
  chmod(site.dir().At("postvane").c_str(), 0555);
  chmod(site.root().c_str(), 0555);
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {{"--trace", "-t", "joe@localhost", "Main", message}, "trace: a real run would end with exit code 0\n"},
      {{"--check"}, "no problems found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessSpec spec;
    spec.args = c.args;
    spec.env = site.env();
    spec.cwd = site.root();
    spec.binary = site.dir().At("postvane");
    spec.before_exec = BecomeNobody;
    ProcessResult r = RunProcess(spec);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
  chmod(site.root().c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(site.root())) {
    if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
  }
}

}  // namespace
}  // namespace pv::test
