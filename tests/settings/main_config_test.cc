/*
 * Loads configuration texts through LoadMainConfig and checks the Settings, the log file name and
 * the fatal exits that result. Most tests write POSTVANE.CFG into a temporary directory and name
 * it in run_.params.cfgname, as the command line switch does. The last ones leave that name empty
 * and steer the search through ETC and the current directory. Environment variables map the drives
 * C: and D: into the same temporary directory, so paths with drive letters can be compared with
 * real ones.
 */
#include "settings/main_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "message/charset.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  // Copies the old value, since the pointer from getenv may not survive a later setenv. The name
  // itself is kept as a pointer, so it has to outlive the object; the string literals used here
  // do.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // The 1 makes setenv replace an existing value. The method is const because it changes the
  // environment and not the object.
  void Set(const std::string& value) const { setenv(name_, value.c_str(), 1); }
  void Unset() const { unsetenv(name_); }

 private:
  const char* name_;
  // Empty when the variable was not set at all, which is not the same as set to an empty text. The
  // destructor needs the difference to choose between setenv and unsetenv.
  std::optional<std::string> old_;
};

std::vector<std::string> Names(const TextList& list) { return {list.begin(), list.end()}; }

// Drives C: and D: map into the temporary directory; ETC is unset.
class MainConfigTest : public ::testing::Test {
 protected:
  // The ScopedEnv members have already saved the old values when this body runs. ETC is removed so
  // that the machine's own setting can't lead a search to a foreign file.
  MainConfigTest() {
    drive_c_.Set(dir_.At("c"));
    drive_d_.Set(dir_.At("d"));
    etc_.Unset();
  }

  std::string CfgPath() const { return dir_.At("POSTVANE.CFG"); }

  // Writes the text as the configuration file and loads it as -c names it.
  void Load(std::string_view text) {
    dir_.Write("POSTVANE.CFG", text);
    run_.params.cfgname = CfgPath();
    LoadMainConfig(run_);
  }

  // Returns the exit by value so that a test can compare both its log text and its console text. A
  // text that is accepted by mistake is reported along with its contents.
  FatalExit LoadFails(std::string_view text) {
    try {
      Load(text);
    } catch (const FatalExit& exit) {
      return exit;
    }
    ADD_FAILURE() << "accepted:\n" << text;
    return {};
  }

  // The log entry expected for a rejected line. Lines count from 1.
  std::string LineErrorLog(int line) const {
    return "FATAL ERROR: Config file " + CfgPath() + " - error in line " + std::to_string(line);
  }

  // Declared before the ScopedEnv members, so it is destroyed after them: the variables are
  // restored while the directory they point into still exists.
  test::TempDir dir_;
  ScopedEnv drive_c_{"POSTVANE_DRIVE_C"};
  ScopedEnv drive_d_{"POSTVANE_DRIVE_D"};
  ScopedEnv etc_{"ETC"};
  pv::Run run_;
};

// A file of comments and blank lines is valid. The default directories lie on drive C:, which the
// fixture maps to "c" in the temporary directory, and home_dir is the directory of the
// configuration file.
TEST_F(MainConfigTest, FileWithoutSettingsGivesTheDefaults) {
  Load("# only a comment\n\n   \n");
  const Settings& s = run_.settings;
  EXPECT_EQ(s.maildir, dir_.At("c/mptn/etc/mail/"));
  EXPECT_EQ(s.spooldir, dir_.At("c/mptn/etc/spool/"));
  EXPECT_TRUE(s.users.empty());
  EXPECT_EQ(Names(s.locals), std::vector<std::string>{"localhost"});
  EXPECT_EQ(Names(s.postmasters), std::vector<std::string>{"postmaster"});
  EXPECT_TRUE(s.configfile.empty());
  EXPECT_TRUE(run_.log.file().empty());
  EXPECT_TRUE(s.alias.empty());
  EXPECT_EQ(s.pop3type, kPop3d);
  EXPECT_EQ(s.xlat, kXlatNotSet);
  EXPECT_EQ(s.buildenc, kXlatNotSet);
  EXPECT_TRUE(s.nolog.empty());
  EXPECT_TRUE(s.errcfg.empty());
  EXPECT_EQ(s.erruser, kReportNone);
  EXPECT_EQ(s.errpostmaster, kReportBody);
  EXPECT_TRUE(s.mailext.empty());
  EXPECT_FALSE(s.usemime);
  EXPECT_FALSE(s.dummytoucan);
  EXPECT_FALSE(s.newsmtpd);
  EXPECT_FALSE(s.logdetail);
  EXPECT_FALSE(s.all_users);
  EXPECT_EQ(s.rmail_envelope_lines, 5);
  EXPECT_EQ(s.cfgname, CfgPath());
  EXPECT_EQ(s.home_dir, dir_.path());
}

// Every load starts over instead of adding to the last one. This includes the log file name, which
// is kept in run_.log and not in the settings, and the envelope line count that NEWSMTPD had
// raised.
TEST_F(MainConfigTest, LoadingAgainStartsFromTheDefaults) {
  Load("USERS = john\nLOCALS = x.org\nPOP3TYPE = 3\nLOGFILE = d:\\pv.log\nUSEMIME = on\nNEWSMTPD = on\n");
  Load("\n");
  const Settings& s = run_.settings;
  EXPECT_TRUE(s.users.empty());
  EXPECT_EQ(Names(s.locals), std::vector<std::string>{"localhost"});
  EXPECT_EQ(s.pop3type, kPop3d);
  EXPECT_TRUE(run_.log.file().empty());
  EXPECT_FALSE(s.usemime);
  EXPECT_EQ(s.rmail_envelope_lines, 5);
}

// Keys are taken in any case, with "=" or ":" after them. Each spelling of the directory ends as
// the same path: drive replaced, slashes native, and a final separator added once but not doubled.
TEST_F(MainConfigTest, DirectoriesAreNativeWithOneFinalSeparator) {
  const struct {
    const char* line;
    std::string Settings::*field;
  } cases[] = {
      {"maildir = d:\\mail", &Settings::maildir},
      {"MAILDIR: d:\\mail\\", &Settings::maildir},
      {"MailDir = d:/mail/", &Settings::maildir},
      {"SPOOLDIR = d:\\mail", &Settings::spooldir},
      {"  spooldir  =  D:\\mail\\  ", &Settings::spooldir},
  };
  for (const auto& c : cases) {
    Load(c.line);
    EXPECT_EQ(run_.settings.*c.field, dir_.At("d/mail/")) << c.line;
  }
}

// Each word has a number that may be written instead. "$3" is hexadecimal and a leading "+" is
// allowed. ERRPOSTMASTER takes "file" as 3, a value that ERRUSER refuses in the test of rejected
// lines.
TEST_F(MainConfigTest, EnumeratedValuesAcceptNumbersAndWords) {
  const struct {
    const char* line;
    int Settings::*field;
    int expected;
  } cases[] = {
      {"POP3TYPE = pop3d", &Settings::pop3type, 1},
      {"POP3TYPE = OS2Pops", &Settings::pop3type, 2},
      {"POP3TYPE = weasel", &Settings::pop3type, 3},
      {"POP3TYPE = 3", &Settings::pop3type, 3},
      {"POP3TYPE = $3", &Settings::pop3type, 3},
      {"POP3TYPE = +4", &Settings::pop3type, 4},
      {"Pop3Type: uupc_ext", &Settings::pop3type, 4},
      {"POP3TYPE = mbox", &Settings::pop3type, 5},
      {"POP3TYPE = 5", &Settings::pop3type, 5},
      {"POP3TYPE = Maildir", &Settings::pop3type, 6},
      {"ERRUSER = none", &Settings::erruser, 0},
      {"ERRUSER = Body", &Settings::erruser, 1},
      {"ERRUSER = HEADER", &Settings::erruser, 2},
      {"ERRUSER = 2", &Settings::erruser, 2},
      {"ERRPOSTMASTER = none", &Settings::errpostmaster, 0},
      {"ERRPOSTMASTER = header", &Settings::errpostmaster, 2},
      {"ERRPOSTMASTER = file", &Settings::errpostmaster, 3},
      {"ERRPOSTMASTER = $0", &Settings::errpostmaster, 0},
  };
  for (const auto& c : cases) {
    Load(c.line);
    EXPECT_EQ(run_.settings.*c.field, c.expected) << c.line;
  }
}

// The digits are octal with or without a leading 0: "640" gives the same bits as the C++ literal
// 0640, which is 416 in decimal.
TEST_F(MainConfigTest, MailboxModeIsOctalFileBits) {
  EXPECT_EQ(run_.settings.mailboxmode, 0u);
  const struct {
    const char* line;
    uint32_t bits;
  } cases[] = {{"MAILBOXMODE = 0660", 0660}, {"MailboxMode: 640", 0640}, {"MAILBOXMODE = 0", 0}};
  for (const auto& c : cases) {
    Load(c.line);
    EXPECT_EQ(run_.settings.mailboxmode, c.bits) << c.line;
  }
  Load("USERS = joe");
  EXPECT_EQ(run_.settings.mailboxmode, 0u);
}

TEST_F(MainConfigTest, YesNoValues) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {
      {"on", true},   {"ENABLE", true},  {"1", true},  {"Yes", true},
      {"off", false}, {"Disable", false}, {"0", false}, {"NO", false},
  };
  for (const auto& c : cases) {
    // USEMIME is first set to the opposite, so the value under test has to change it. Otherwise
    // "off" would pass just because off is the default.
    Load(std::string("USEMIME = ") + (c.on ? "off" : "on") + "\nUSEMIME = " + c.value + "\nNEWSMTPD = " + c.value +
         "\nLOGDETAIL = " + c.value);
    EXPECT_EQ(run_.settings.usemime, c.on) << c.value;
    EXPECT_EQ(run_.settings.logdetail, c.on) << c.value;
    EXPECT_EQ(run_.settings.newsmtpd, c.on) << c.value;
    // NEWSMTPD also moves the number of envelope lines: 6 when on, 5 when off.
    EXPECT_EQ(run_.settings.rmail_envelope_lines, c.on ? 6 : 5) << c.value;
  }
}

// DUMMYTOUCAN writes its value to usemime too, whether on or off, and lines take effect in file
// order. A USEMIME line before it is overwritten, while one after it wins and leaves dummytoucan
// alone.
TEST_F(MainConfigTest, DummyToucanAlsoSetsUseMime) {
  Load("USEMIME = no\nDUMMYTOUCAN = yes\n");
  EXPECT_TRUE(run_.settings.dummytoucan);
  EXPECT_TRUE(run_.settings.usemime);
  Load("USEMIME = yes\nDUMMYTOUCAN = off\n");
  EXPECT_FALSE(run_.settings.dummytoucan);
  EXPECT_FALSE(run_.settings.usemime);
  Load("DUMMYTOUCAN = on\nUSEMIME = off\n");
  EXPECT_TRUE(run_.settings.dummytoucan);
  EXPECT_FALSE(run_.settings.usemime);
}

// File paths become native and keep single blanks, a comment after a value is cut off, and runs of
// blanks shrink to one. MAILEXT gets a leading dot if it has none.
TEST_F(MainConfigTest, TextValuesAreStoredAsWritten) {
  Load("CONFIGFILE = d:\\route files\\Main.cfg\n"
       "LOGFILE = d:\\logs\\pv.log ; the shared log\n"
       "ERRCFG = Error   Block\n"
       "MAILEXT = mbx\n"
       "XLAT = koi\n"
       "BUILDENC = Alt-Koi\n");
  const Settings& s = run_.settings;
  EXPECT_EQ(s.configfile, dir_.At("d/route files/Main.cfg"));
  EXPECT_EQ(run_.log.file(), dir_.At("d/logs/pv.log"));
  EXPECT_EQ(s.errcfg, "Error Block");
  EXPECT_EQ(s.mailext, ".mbx");
  // The codes are looked up by their upper-case names rather than written out, so the test holds
  // whatever their values are. It also shows that "koi" and "Alt-Koi" are accepted in any case.
  XlatCode koi = kXlatNotSet;
  XlatCode alt_koi = kXlatNotSet;
  ASSERT_TRUE(ParseXlatName("KOI", koi));
  ASSERT_TRUE(ParseXlatName("ALT-KOI", alt_koi));
  EXPECT_EQ(s.xlat, koi);
  EXPECT_EQ(s.buildenc, alt_koi);

  // A dot that is already there is not doubled, the case is kept, and the later line wins.
  Load("MAILEXT = .MBX\nMAILEXT = .Box\n");
  EXPECT_EQ(run_.settings.mailext, ".Box");
}

// A "%" word is replaced on the spot by the entries of its file, so anna and "bob smith" come
// after mary and before peter. A line of the file stays one entry, even with a blank in it. The
// bare file names are found beside the configuration file.
TEST_F(MainConfigTest, SingleValuesTakeTheLastAndListsAddInFileOrder) {
  dir_.Write("users.lst", "anna\nbob smith\n");
  dir_.Write("pm.lst", "root\n");
  Load("USERS = john  mary\n"
       "LOCALS = first.org\n"
       "POSTMASTERS = boss\n"
       "POP3TYPE = 2\n"
       "USERS = %users.lst peter\n"
       "LOCALS = *\n"
       "POSTMASTERS = %pm.lst\n"
       "POP3TYPE = weasel\n"
       "ERRCFG = first\n"
       "ERRCFG = second\n");
  const Settings& s = run_.settings;
  EXPECT_EQ(Names(s.users), (std::vector<std::string>{"john", "mary", "anna", "bob smith", "peter"}));
  EXPECT_EQ(Names(s.locals), (std::vector<std::string>{"first.org", "*"}));
  EXPECT_EQ(Names(s.postmasters), (std::vector<std::string>{"boss", "root"}));
  EXPECT_EQ(s.pop3type, kWeasel);
  EXPECT_EQ(s.errcfg, "second");
  // The "*" stood in LOCALS, where it is a plain entry.
  EXPECT_FALSE(s.all_users);
}

// The "*" comes before MAILDIR and POP3TYPE, so the scan has to wait until the whole file is read.
// With the weasel layout mailboxes are directories, which leaves out the text file.
TEST_F(MainConfigTest, UserStarScansTheMailboxesWithTheFinalSettings) {
  dir_.MakeDirectory("d/mail/anna");
  dir_.MakeDirectory("d/mail/bob");
  dir_.Write("d/mail/not-a-mailbox.txt", "x");
  Load("USERS = john *\n"
       "MAILDIR = d:\\mail\n"
       "POP3TYPE = weasel\n");
  const Settings& s = run_.settings;
  EXPECT_TRUE(s.all_users);
  ASSERT_EQ(s.users.size(), 3u);
  EXPECT_EQ(s.users[0], "john");
  // Scanned names follow the configured one, in whatever order the file system gives them. They
  // are sorted for the comparison, and john is checked on his own first.
  std::vector<std::string> scanned(s.users.begin() + 1, s.users.end());
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned, (std::vector<std::string>{"anna", "bob"}));
}

// Words on an ALIAS line form one group, while a list file gives one group per line. After "%" the
// rest of the line is a single file name here, blanks included, whereas USERS splits its value
// into words.
TEST_F(MainConfigTest, AliasGroupsFromWordsAndFromAListFile) {
  dir_.Write("alias list.lst", "pm postmaster root\nsales  anna\n");
  Load("ALIAS = boss john jack\n"
       "ALIAS = %alias list.lst\n");
  const AliasGroups& groups = run_.settings.alias;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::string>{"boss", "john", "jack"}));
  EXPECT_EQ(Names(groups[1]), (std::vector<std::string>{"pm", "postmaster", "root"}));
  EXPECT_EQ(Names(groups[2]), (std::vector<std::string>{"sales", "anna"}));
}

// The upper-casing also reaches entries from the file, which keep their place between TEST and
// OTHER.
TEST_F(MainConfigTest, NologNamesAreUpperCaseAlsoFromAListFile) {
  dir_.Write("nolog.lst", "Daily\nweekly run\n");
  Load("NOLOG = test %nolog.lst Other\n");
  EXPECT_EQ(Names(run_.settings.nolog), (std::vector<std::string>{"TEST", "DAILY", "WEEKLY RUN", "OTHER"}));
}

// Both keys add to the same list as USERS, in file order. USERSFILE takes several file names, with
// or without "%". The SET line and "bob:pw", which has no final colon, give no name.
TEST_F(MainConfigTest, UsersFileAndPasswdFileAddNamesToUsers) {
  dir_.Write("names.txt", "john=1\nSET x=2\n");
  dir_.Write("more.txt", "mary=2\n");
  dir_.Write("passwd", "anna:pw:x:\nbob:pw\n");
  Load("USERS = first\n"
       "USERSFILE = %names.txt more.txt\n"
       "PASSWDFILE = passwd\n");
  EXPECT_EQ(Names(run_.settings.users), (std::vector<std::string>{"first", "john", "mary", "anna"}));
}

TEST_F(MainConfigTest, RejectedLinesEndTheRunWithTheirLineNumber) {
  // Some rows sit just past a limit. The highest POP3TYPE is 6, so 7 fails, and 259 is 256 + 3,
  // which would pass as 3 if the number were cut to one byte. Others are words or numbers that are
  // valid for a neighbouring key but not for this one, such as "file" for ERRUSER.
  const char* const cases[] = {
      "MAILDIR d:\\mail",  // split at the drive's ":", key "MAILDIR D"
      "just some words",
      "MAILDIR =",
      "MAILDIR = # only a comment",
      "NOSUCHKEY = 1",
      "MAIL DIR = x",
      "= value",
      "POP3TYPE = 7",
      "POP3TYPE = 259",
      "POP3TYPE = -1",
      "POP3TYPE = 0",
      "POP3TYPE = pop3",
      "POP3TYPE = 3x",
      "ERRUSER = 3",
      "ERRUSER = file",
      "ERRPOSTMASTER = 4",
      "USEMIME = true",
      "NEWSMTPD = y",
      "LOGDETAIL = full",
      "DUMMYTOUCAN = 2",
      "MAILBOXMODE = 0770",  // files get no x bits
      "MAILBOXMODE = 1600",
      "MAILBOXMODE = 8",
      "MAILBOXMODE = 0x660",
      "MAILBOXMODE = rw",
      "MAILBOXMODE = 06600",
      "XLAT = koi8",
      "BUILDENC = alt koi",
  };
  for (const char* line : cases) {
    FatalExit exit = LoadFails(line);
    EXPECT_EQ(exit.log_text, LineErrorLog(1)) << line;
  }
}

TEST_F(MainConfigTest, LineNumberCountsCommentAndBlankLines) {
  FatalExit exit = LoadFails("LOGFILE = d:\\pv.log\n"
                             "# comment\n"
                             "\n"
                             "MAILDIR = d:\\mail\n"
                             "; comment\n"
                             "   \t\n"
                             "POP3TYPE = 7\n"
                             "USERS = never read\n");
  EXPECT_EQ(exit.log_text, LineErrorLog(7));
  EXPECT_EQ(exit.console, std::string(kBanner) + "\r\nConfig file " + CfgPath() + " - error in line 7\r\n");
  // The fatal entry goes to the log file set before the bad line.
  EXPECT_EQ(run_.log.file(), dir_.At("d/pv.log"));
  EXPECT_TRUE(run_.settings.users.empty());
}

// The error names the list file and not the line of the configuration file that asked for it.
TEST_F(MainConfigTest, ErrorsInListFilesAreReportedAsListFileErrors) {
  FatalExit exit = LoadFails("LOCALS = x.org %pv-absent.lst\n");
  EXPECT_EQ(exit.log_text, "FATAL ERROR: Cannot open file (1) pv-absent.lst. Code=110");
}

// The name is given in drive form and turned native before use. home_dir follows the file that was
// named, so it is d/etc/ here and keeps its final separator.
TEST_F(MainConfigTest, FileNamedWithSwitchIsTakenAsANativePath) {
  dir_.Write("d/etc/other.cfg", "ERRCFG = switch\n");
  run_.params.cfgname = "d:\\etc\\other.cfg";
  LoadMainConfig(run_);
  EXPECT_EQ(run_.settings.cfgname, dir_.At("d/etc/other.cfg"));
  EXPECT_EQ(run_.settings.home_dir, dir_.At("d/etc/"));
  EXPECT_EQ(run_.settings.errcfg, "switch");
}

// A file named by the caller has to exist, and the message gives its full path.
TEST_F(MainConfigTest, MissingFileNamedWithSwitch) {
  run_.params.cfgname = dir_.At("absent.cfg");
  try {
    LoadMainConfig(run_);
    // FAIL leaves the test function by returning, so it is not caught by the handler below.
    FAIL() << "loaded a missing file";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.log_text, "FATAL ERROR: Error opening config file " + dir_.At("absent.cfg") + ". Code=110");
    EXPECT_NE(exit.console.find("\r\nError opening config file " + dir_.At("absent.cfg") + "\r\n"), std::string::npos);
  }
}

// ETC may end in a separator or not, and may be in drive form; the file is found under the same
// native path each time.
TEST_F(MainConfigTest, SearchUsesTheEtcDirectory) {
  dir_.Write("d/etc/POSTVANE.CFG", "LOCALS = etc.example\n");
  const struct {
    std::string etc;
    std::string cfgname;
  } cases[] = {
      {dir_.At("d/etc"), dir_.At("d/etc/POSTVANE.CFG")},
      {dir_.At("d/etc/"), dir_.At("d/etc/POSTVANE.CFG")},
      {"d:\\etc", dir_.At("d/etc/POSTVANE.CFG")},
  };
  for (const auto& c : cases) {
    etc_.Set(c.etc);
    // A new Run has no cfgname in its parameters, and that is what starts the search.
    pv::Run run;
    LoadMainConfig(run);
    EXPECT_EQ(run.settings.cfgname, c.cfgname) << c.etc;
    EXPECT_EQ(run.settings.home_dir, dir_.At("d/etc/")) << c.etc;
    EXPECT_EQ(Names(run.settings.locals), std::vector<std::string>{"etc.example"}) << c.etc;
  }
}

// With ETC unset the file is opened by its bare name, so cfgname has no directory part and
// home_dir is empty.
TEST_F(MainConfigTest, SearchWithoutEtcUsesTheCurrentDirectory) {
  dir_.Write("work/POSTVANE.CFG", "LOCALS = here.example\n");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.At("work").c_str()), 0);
  pv::Run run;
  // Remembers the outcome instead of failing inside the handler, because a failed assertion leaves
  // the test at once and the current directory has to be set back first.
  bool loaded = true;
  try {
    LoadMainConfig(run);
  } catch (const FatalExit&) {
    loaded = false;
  }
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(run.settings.cfgname, "POSTVANE.CFG");
  EXPECT_EQ(run.settings.home_dir, "");
  EXPECT_EQ(Names(run.settings.locals), std::vector<std::string>{"here.example"});
}

// The directory of the program is the last place tried. The message gives the bare file name,
// while cfgname keeps the last full path.
TEST_F(MainConfigTest, SearchEndsWithTheProgramDirectory) {
  std::string beside_program = os::ExecutableDirectory() + "POSTVANE.CFG";
  // A real configuration file beside the test program would be found and loaded, so the test can't
  // run then.
  if (access(beside_program.c_str(), F_OK) == 0) GTEST_SKIP() << beside_program << " exists";
  // ETC points to a directory that exists but holds no configuration file, so the search has to go
  // on past it.
  dir_.MakeDirectory("empty etc");
  etc_.Set(dir_.At("empty etc"));
  pv::Run run;
  try {
    LoadMainConfig(run);
    FAIL() << "found a configuration file";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.log_text, "FATAL ERROR: Error opening config file POSTVANE.CFG. Code=110");
    EXPECT_EQ(run.settings.cfgname, beside_program);
  }
}

}  // namespace
}  // namespace pv
