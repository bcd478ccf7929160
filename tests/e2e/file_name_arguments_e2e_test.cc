// The file names that EXEC inserts (%F3 the input file, %F the working copy,
// %F2 the body-only copy, the last two under SPOOLDIR) reach the program as
// one argument each, byte for byte, whatever characters they hold, for a
// program started directly, through /bin/sh and through the COMSPEC
// interpreter; nothing a name holds is ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

using namespace std::string_literals;

// Each would leave a file of its own name behind if a shell ran it.
const std::string kShellText =
    " 'q' \"d\" $(touch P1) `touch P2` ${HOME} & | < > ^ ( ) % %F %S %TO * ? [ ] { } ~ ! =";

// Input names: every character a shell acts on, the placeholders, a newline,
// a tab, a backslash, 8-bit bytes.
const std::vector<std::string> kInputNames = {
    "a;touch P3;.msg",
    "x" + kShellText + ".msg",
    "new\nline\ttab\\back.msg",
    "8bit \xe9\xff\x80.msg",
    "it's.msg",
};

// The SPOOLDIR as the configuration can hold it: no "#" or ";" (comments),
// no "\" (a separator there), no run of blanks.
const std::string kSpoolName = "sp" + kShellText + " \xe9";

const char kMessage[] = "From: carol@remote.test\r\nTo: joe@localhost\r\nSubject: hi\r\n\r\nbody\r\n";

// The recorded runs: each the list of its arguments.
std::vector<std::vector<std::string>> Recorded(const Site& site) {
  std::string bytes = site.Read("rec.out");
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::vector<std::string>> runs;
  for (size_t i = 0; i < fields.size();) {
    size_t count = std::stoul(fields[i++]);
    runs.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + count));
    i += count;
  }
  return runs;
}

class FileNameArgumentsE2e : public ::testing::Test {
 protected:
  FileNameArgumentsE2e() {
    site_.dir().MakeDirectory(kSpoolName);
    spool_ = site_.dir().At(kSpoolName + "/");
    site_.WriteConfig("SPOOLDIR = " + spool_ + "\n");
    // The recorder writes the number of its arguments and each argument,
    // NUL-terminated; the interpreter runs its words as a shell command,
    // as a command interpreter reads its command line.
    rec_ = site_.dir().At("rec");
    site_.dir().Write("rec", "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '" + site_.dir().At("rec.out") + "'\n");
    chmod(rec_.c_str(), 0755);
    interpreter_ = site_.dir().At("interpreter");
    site_.dir().Write("interpreter", "#!/bin/sh\n[ \"$1\" = /C ] && shift\neval \"$*\"\n");
    chmod(interpreter_.c_str(), 0755);
  }

  // Checks one recorded run against the arguments "%F3 --in=%F3 %F %F2".
  void ExpectOneArgumentEach(const std::vector<std::string>& args, const std::string& input,
                             const std::string& how) {
    const std::regex copy(std::regex_replace(spool_, std::regex(R"([\^$.|?*+()\[\]{}\\])"), R"(\$&)") +
                          R"((0|[1-9]\d{0,7}))");
    ASSERT_EQ(args.size(), 4u) << how << ": " << ::testing::PrintToString(args);
    EXPECT_EQ(args[0], input) << how;
    EXPECT_EQ(args[1], "--in=" + input) << how;
    EXPECT_TRUE(std::regex_match(args[2], copy)) << how << ": " << args[2];
    EXPECT_TRUE(std::regex_match(args[3], copy)) << how << ": " << args[3];
    EXPECT_NE(args[2], args[3]) << how;
  }

  void ExpectNothingElseRan() {
    for (const char* marker : {"P1", "P2", "P3"}) {
      for (const std::string& where : {site_.root(), spool_, site_.dir().At("in/")}) {
        EXPECT_FALSE(std::filesystem::exists(where + marker)) << where + marker;
      }
    }
    // Working and body-only copies are gone.
    EXPECT_TRUE(site_.Files(kSpoolName).empty());
  }

  Site site_;
  std::string spool_;
  std::string rec_;
  std::string interpreter_;
};

TEST_F(FileNameArgumentsE2e, InputNamesAndSpoolPathsAreOneArgumentEachWayOfStarting) {
  for (const std::string& name : kInputNames) site_.WriteMessage(name, kMessage);
  const std::string args = " %F3 --in=%F3 %F %F2";
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = " + rec_ + args +
                   "\nTARGET = sh " + rec_ + args + "\n");
  ProcessResult run = site_.Run({"Main", "in/*"});
  ASSERT_EQ(run.exit_code, 0) << run.out;

  site_.env()["COMSPEC"] = interpreter_;
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = sh " + rec_ + args + "\n");
  run = site_.Run({"Main", "in/*"});
  ASSERT_EQ(run.exit_code, 0) << run.out;

  // Per input file: directly, through /bin/sh; then, in the second run,
  // through the COMSPEC interpreter.
  std::vector<std::vector<std::string>> runs = Recorded(site_);
  ASSERT_EQ(runs.size(), 3 * kInputNames.size());
  std::set<std::string> seen[3];
  const char* how[] = {"directly", "through /bin/sh", "through COMSPEC"};
  for (size_t i = 0; i < runs.size(); ++i) {
    const size_t way = i < 2 * kInputNames.size() ? i % 2 : 2;
    const std::string& input = runs[i].empty() ? std::string() : runs[i][0];
    ExpectOneArgumentEach(runs[i], input, how[way]);
    seen[way].insert(input);
  }
  std::set<std::string> inputs;
  for (const std::string& name : kInputNames) inputs.insert("in/" + name);
  for (const std::set<std::string>& names : seen) EXPECT_EQ(names, inputs);
  ExpectNothingElseRan();
}

// A name found in the current directory is passed bare, so it may begin
// with "-": still one argument, as it stands.
TEST_F(FileNameArgumentsE2e, ANameWithALeadingDashIsOneArgument) {
  const std::string name = "-rf $(touch P1) x.msg";
  site_.dir().Write(name, kMessage);
  site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = EXEC\nTARGET = " + rec_ +
                   " %F3 --in=%F3 %F %F2\nTARGET = sh " + rec_ + " %F3 --in=%F3 %F %F2\n");
  ProcessResult run = site_.Run({"Main", "-*"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::vector<std::string>> runs = Recorded(site_);
  ASSERT_EQ(runs.size(), 2u);
  ExpectOneArgumentEach(runs[0], name, "directly");
  ExpectOneArgumentEach(runs[1], name, "through /bin/sh");
  ExpectNothingElseRan();
}

}  // namespace
}  // namespace pv::test
