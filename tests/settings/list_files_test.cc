/*
 * Reads real list files from a temporary directory and checks what each kind of target receives.
 * ReadListFile fills a text list according to a mode, an address list, or a set of alias groups,
 * and it appends to what is there. The later tests cover how a name is resolved, with its "%"
 * prefix and the home directory as second place to look, and the fatal exits when a file can't be
 * opened or read.
 */
#include "settings/list_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

// Copies the entries in order, so that a comparison covers order and duplicates and a failure
// prints the names.
std::vector<std::string> Names(const TextList& list) { return {list.begin(), list.end()}; }

class ListFileTest : public ::testing::Test {
 protected:
  // Writes a list file into the temporary directory; returns its full path.
  std::string File(const std::string& name, std::string_view bytes) {
    dir_.Write(name, bytes);
    return dir_.At(name);
  }

  // The fatal exit of reading the file into a text list, or a failure.
  FatalExit Failure(std::string_view name) {
    TextList list;
    try {
      ReadListFile(settings_, name, list, ListFileMode::kText);
    } catch (const FatalExit& exit) {
      return exit;
    }
    // ADD_FAILURE records the failure but does not leave the function, so an empty FatalExit goes
    // back and the caller's checks run on.
    ADD_FAILURE() << "no fatal error for " << name;
    return {};
  }

  test::TempDir dir_;
  Settings settings_;
};

// Runs of blanks shrink to one, and "#" or ";" cuts the rest of the line. A lone carriage return
// also ends a line, so "peter;pan" and "*" are two lines. The last line counts without a line end.
TEST_F(ListFileTest, TextModeTakesEachSignificantLineWhole) {
  std::string path = File("locals.lst",
                          "  john   smith \t\r\n"
                          "# a comment line\n"
                          "\n"
                          " \t \n"
                          "; another\n"
                          "mary # cut here\n"
                          "peter;pan\r"
                          "*\n"
                          "last line without end");
  ReadListFile(settings_, path, settings_.locals, ListFileMode::kText);
  EXPECT_EQ(Names(settings_.locals),
            (std::vector<std::string>{"john smith", "mary", "peter", "*", "last line without end"}));
  // The "*" went into locals as a plain entry.
  EXPECT_FALSE(settings_.all_users);
}

// Whether "*" is special depends on the target list: in the users list of the settings passed
// along it sets all_users and is not stored.
TEST_F(ListFileTest, StarLineInTheUsersListTurnsAllUsersOn) {
  std::string path = File("users.lst", "anna\n*\nbob\n");
  ReadListFile(settings_, path, settings_.users, ListFileMode::kText);
  EXPECT_TRUE(settings_.all_users);
  EXPECT_EQ(Names(settings_.users), (std::vector<std::string>{"anna", "bob"}));

  // Any other list takes "*" as an entry, even with the same contents.
  Settings other;
  TextList postmasters;
  ReadListFile(other, path, postmasters, ListFileMode::kText);
  EXPECT_FALSE(other.all_users);
  EXPECT_EQ(Names(postmasters), (std::vector<std::string>{"anna", "*", "bob"}));
}

struct ModeCase {
  ListFileMode mode;
  const char* contents;
  std::vector<std::string> names;
};

// In name=value files, lines that begin with "set" in any case are skipped, even "Settings=". An
// empty value is fine but an empty name is not. In password files the accepted lines end in a
// colon, which "mary:secret" lacks, and the name runs to the first colon, so "eve=1:" gives
// "eve=1".
TEST_F(ListFileTest, NameValueAndPasswordModesTakeTheNameOfFittingLines) {
  const ModeCase cases[] = {
      {ListFileMode::kNameValue,
       "john=John Smith\n"
       "SET PATH=c:\\os2\n"
       "set x=1\n"
       "Settings=skipped too\n"
       "no separator here\n"
       "  mary   =  \n"
       "=nameless\n"
       "ab=1\n"
       "a:b=2\n",
       {"john", "mary", "ab", "a:b"}},
      {ListFileMode::kPasswordFile,
       "john:x1y2:/home/john:\n"
       "mary:secret\n"
       "bob : x :\n"
       ":nameless:\n"
       "no colon\n"
       "eve=1:\n",
       {"john", "bob", "eve=1"}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // A fresh list for each case, since reading appends.
    TextList users;
    ReadListFile(settings_, File("names.txt", c.contents), users, c.mode);
    EXPECT_EQ(Names(users), c.names);
  }
}

// One line may hold several addresses, which are added in order. Display names are dropped and the
// comment line gives no entry.
TEST_F(ListFileTest, AddressModeParsesEveryLineAndReadsEmptyAngleAsUnknown) {
  std::string path = File("to.lst", "<>\nJohn Smith <john@x.org>, mary@y.org\n# none\n<anna@z.org>\n");
  AddressList list;
  ReadListFile(settings_, path, list);
  std::vector<std::string> addresses;
  for (const AddressEntry& entry : list) addresses.push_back(entry.address.str());
  EXPECT_EQ(addresses, (std::vector<std::string>{"unknown@unknown", "john@x.org", "mary@y.org", "anna@z.org"}));
}

// Words are split at blanks and tabs, and the empty line makes no group. The file adds two groups
// behind the one already there.
TEST_F(ListFileTest, AliasModeMakesOneGroupPerLine) {
  std::string path = File("alias.lst", "boss   john\tjack\n\nsolo\n");
  AliasGroups groups;
  groups.Add(AliasGroup());  // what was there stays first
  ReadListFile(settings_, path, groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(groups[0].empty());
  EXPECT_EQ(Names(groups[1]), (std::vector<std::string>{"boss", "john", "jack"}));
  EXPECT_EQ(Names(groups[2]), (std::vector<std::string>{"solo"}));
}

TEST_F(ListFileTest, DropsOnePercentAndReadsNothingForAnEmptyName) {
  std::string path = File("a.lst", "one\n");
  TextList list;
  ReadListFile(settings_, "%" + path, list, ListFileMode::kText);
  // An empty name is no error and leaves the list as it was.
  ReadListFile(settings_, "", list, ListFileMode::kText);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"one"}));
  // Only one "%" is dropped.
  EXPECT_EQ(Failure("%%" + path).log_text.rfind("FATAL ERROR: Cannot open file (1) %" + path + ". Code=", 0), 0u);
}

// A name is tried as it stands first, relative to the current directory, and then below home_dir.
// both.lst exists in both places, and the copy in the current directory wins. The backslash in
// "sub\nested.lst" is turned into the native separator.
TEST_F(ListFileTest, FallsBackToTheHomeDirectoryAfterItsOwnName) {
  File("home/pv-list-only-at-home.lst", "from home\n");
  File("home/sub/nested.lst", "nested\n");
  File("home/both.lst", "from home\n");
  File("work/both.lst", "from the current directory\n");
  settings_.home_dir = dir_.At("home/");

  char saved[4096];
  // The current directory belongs to the whole process, so it is saved here and set back before
  // the results are compared. Otherwise later tests would start in a directory that is about to
  // go.
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.At("work").c_str()), 0);
  TextList list;
  ReadListFile(settings_, "%pv-list-only-at-home.lst", list, ListFileMode::kText);
  ReadListFile(settings_, "%sub\\nested.lst", list, ListFileMode::kText);
  ReadListFile(settings_, "%both.lst", list, ListFileMode::kText);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"from home", "nested", "from the current directory"}));
}

TEST_F(ListFileTest, FileFoundNowhereEndsTheRun) {
  settings_.home_dir = dir_.path();
  FatalExit exit = Failure("%pv-missing.lst");
  // The message gives the name without its "%" and without the home directory that was tried as
  // well.
  EXPECT_EQ(exit.log_text, "FATAL ERROR: Cannot open file (1) pv-missing.lst. Code=110");
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the text
  // begins this way. What follows is left open.
  EXPECT_EQ(exit.console.rfind(std::string(kBanner) + "\r\nCannot open file (1) pv-missing.lst\r\n", 0), 0u);
}

TEST_F(ListFileTest, ReadErrorEndsTheRun) {
  // This process's memory file opens, but reading at offset 0 fails.
  const std::string name = "/proc/self/mem";
  // Skips where the process may not open the file, because the open error would then hide the read
  // error this test is after.
  if (access(name.c_str(), R_OK) != 0) GTEST_SKIP() << name << " is not readable here";
  FatalExit exit = Failure(name);
  EXPECT_EQ(exit.log_text.rfind("FATAL ERROR: Reading file " + name + " error. Code=", 0), 0u) << exit.log_text;
}

}  // namespace
}  // namespace pv
