// EXEC and SENDSEM pieces: what may come from a message, the report texts,
// semaphore names, and how RunExternalProgram starts what it is given.
#include "routing/external_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::TempDir;

// Characters are dropped, not escaped or replaced by a blank: "Tom & Jerry > 100%" keeps the
// blanks on both sides of the "&", so two stand in a row. Bytes above 0x7F pass, as the UTF-8 case
// shows. The length 17 is one more than the 16 characters written, so the string's closing NUL is
// part of the input and has to go too.
TEST(CommandSafeValueTest, RemovesWhatAnInterpreterActsOn) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"carol.smith@remote.test", "carol.smith@remote.test"},  // "@" and dots stay
      {"Tom & Jerry > 100%", "Tom  Jerry  100"},
      {"$(rm -rf x) `id` ${HOME}", "rm -rf x id HOME"},
      {"a;b|c<d>e^f(g)h", "abcdefgh"},
      {"'single' \"double\" back\\slash", "single double backslash"},
      {"!hist *glob ?one [set] {a,b} ~user #note", "hist glob one set a,b user note"},
      {std::string("line\nbreak\ttab\r\x01", 17), "linebreaktab"},
      {"caf\xc3\xa9 = -x +y", "caf\xc3\xa9 = -x +y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandSafeValue(c.in), c.out) << c.in;
}

// The prefix is left out only where the upper-cased value already holds SEM32 between two
// backslashes, at the start or further in. "sem32\z" has no backslash before it, so it gets the
// prefix and SEM32 appears twice.
TEST(SemaphoreNameTest, UpperCasedUnderSem32) {
  struct Case {
    const char* value;
    const char* name;
  } cases[] = {
      {"myapp\\wakeup", "\\SEM32\\MYAPP\\WAKEUP"},
      {"\\sem32\\x", "\\SEM32\\X"},
      {"Vendor\\Sem32\\Y", "VENDOR\\SEM32\\Y"},
      {"sem32\\z", "\\SEM32\\SEM32\\Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(SemaphoreName(c.value), c.name) << c.value;
}

// A result from 65536 up means the program ran, and the rest is its exit code: 65536 + 3 reads "Rc
// = 3". Smaller values, -1 included, are start failures and read "exec error".
TEST(ExternalProgramErrorTextTest, ExitCodeAndStartFailure) {
  EXPECT_EQ(ExternalProgramErrorText("filter", 65536 + 3), "External program \"filter\" error. Rc = 3");
  EXPECT_EQ(ExternalProgramErrorText("filter", 65536 + 65535),
            "External program \"filter\" error. Rc = 65535");

  // The system's text ends in CR LF, which the report leaves off.
  std::string system = SystemErrorText(2);
  ASSERT_EQ(system.substr(system.size() - 2), "\r\n");
  EXPECT_EQ(ExternalProgramErrorText("c:\\bin\\Filter.EXE", 2).str(),
            "External program \"c:\\bin\\Filter.EXE\" exec error. Rc = 2\r\n" +
                system.substr(0, system.size() - 2));
  // The first 42 characters are the whole first line with its CR LF; the wording after it is left
  // open.
  Str abnormal = ExternalProgramErrorText("p", -1);
  EXPECT_EQ(abnormal.view().substr(0, 42), "External program \"p\" exec error. Rc = -1\r\n");
  EXPECT_NE(abnormal.back(), '\n');
}

// Sets COMSPEC for one test and puts it back.
class Comspec {
 public:
  explicit Comspec(const char* value) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = getenv("COMSPEC")) old_ = old;
    if (value) {
      setenv("COMSPEC", value, 1);
    } else {
      unsetenv("COMSPEC");
    }
  }
  ~Comspec() {
    if (old_) {
      setenv("COMSPEC", old_->c_str(), 1);
    } else {
      unsetenv("COMSPEC");
    }
  }

 private:
  // Empty when the variable was not set, which differs from set to "": the destructor then unsets
  // it.
  std::optional<std::string> old_;
};

class RunExternalProgramTest : public ::testing::Test {
 protected:
  // An executable script that appends its arguments, each in brackets, as
  // one line to <name>.out, and ends with the given exit code.
  std::string Script(const std::string& name, int exitCode = 0) {
    // The path stands in single quotes inside the script, so it must not contain one itself.
    std::string out = dir_.At(name + ".out");
    dir_.Write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + out +
                         "'\necho >> '" + out + "'\nexit " + std::to_string(exitCode) + "\n");
    chmod(dir_.At(name).c_str(), 0755);
    return dir_.At(name);
  }
  std::string Recorded(const std::string& name) const { return dir_.Read(name + ".out"); }

  TempDir dir_;
};

TEST_F(RunExternalProgramTest, APathToAnExecutableStartsDirectlyWithItsWords) {
  Comspec none(nullptr);
  std::string program = Script("rec");
  EXPECT_EQ(RunExternalProgram(program, "one \"two words\"  three"), 0);
  EXPECT_EQ(RunExternalProgram(program, ""), 0);
  EXPECT_EQ(Recorded("rec"), "[one][two words][three]\n\n");
}

TEST_F(RunExternalProgramTest, ExitCodesAndStartFailures) {
  Comspec none(nullptr);
  EXPECT_EQ(RunExternalProgram(Script("three", 3), ""), 65536 + 3);
  // These endings, in either case, are started without the interpreter, so a missing file gives
  // the system's error 2.
  for (const char* name : {"nothing.exe", "NOTHING.EXE", "nothing.Com"}) {
    EXPECT_EQ(RunExternalProgram(dir_.At(name), "x"), 2) << name;
  }
  // Not a program file: the interpreter runs and answers for itself.
  EXPECT_EQ(RunExternalProgram("postvane-no-such-command", "x"), 65536 + 127);
}

TEST_F(RunExternalProgramTest, OtherNamesGoToTheInterpreter) {
  {
    Comspec interpreter(Script("cmd").c_str());
    EXPECT_EQ(RunExternalProgram("rexxscript", "a \"b c\""), 0);
    EXPECT_EQ(RunExternalProgram("notify", ""), 0);
  }
  EXPECT_EQ(Recorded("cmd"), "[/C][rexxscript][a][b c]\n[/C][notify]\n");
  {
    Comspec empty("");  // empty: the shell stands in
    std::string rec = Script("rec");
    // The shell gets the arguments unsplit: it groups the single-quoted words and works out 6*7
    // itself.
    EXPECT_EQ(RunExternalProgram("sh", rec + " 'quoted words' $((6*7))"), 0);
  }
  EXPECT_EQ(Recorded("rec"), "[quoted words][42]\n");
}

}  // namespace
}  // namespace pv
