/*
 * Checks how paths are translated and looked up, and how names are matched against wildcards.
 * NativePath is tested on strings and environment variables alone: it replaces a drive letter by
 * that drive's directory and backslashes by slashes. ResolvePath is tested on a real tree, where
 * it finds the existing spelling of each component. WildcardMatch compares a pattern with a name
 * and needs no files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platform/scoped_env.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

// The drive's value and the rest of the path are joined by exactly one slash: "c:name.txt" gains
// one, and a value of "/srv/c/" does not lead to two. A bare "c:" gives the value alone, with no
// slash at its end.
TEST(NativePathTest, DriveLettersAndSeparators) {
  struct Case {
    const char* drive_c;  // value of POSTVANE_DRIVE_C, null = unset
    const char* input;
    const char* expected;
  } cases[] = {
      {"/srv/c", "c:\\mptn\\etc\\mail\\", "/srv/c/mptn/etc/mail/"},
      {"/srv/c", "C:/Postvane.Log", "/srv/c/Postvane.Log"},
      {"/srv/c/", "C:\\Postvane.Log", "/srv/c/Postvane.Log"},
      {"/srv/c", "c:name.txt", "/srv/c/name.txt"},
      {"/srv/c", "c:", "/srv/c"},
      {"/srv/c", "d:\\other\\x", "/other/x"},  // D is unset: the letter is dropped
      {nullptr, "c:\\mptn\\etc\\mail\\", "/mptn/etc/mail/"},
      {nullptr, "C:\\Postvane.Log", "/Postvane.Log"},
      {"", "c:\\x", "/x"},  // empty counts as unset
      {"/srv/c", "spool\\in\\a.msg", "spool/in/a.msg"},
      {"/srv/c", "/already/native", "/already/native"},
      {"/srv/c", "1:\\x", "1:/x"},  // not a drive letter
      {"/srv/c", "", ""},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    // The "d:" case expects no value for D, so one inherited from the surrounding environment must
    // not show through.
    env.Unset("POSTVANE_DRIVE_D");
    if (c.drive_c) {
      env.Set("POSTVANE_DRIVE_C", c.drive_c);
    } else {
      env.Unset("POSTVANE_DRIVE_C");
    }
    EXPECT_EQ(NativePath(c.input), c.expected) << c.input << " with C=" << (c.drive_c ? c.drive_c : "(unset)");
  }
}

TEST(NativePathTest, LowerCaseLetterUsesUpperCaseVariable) {
  test::ScopedEnv env;
  // Environment names are case sensitive, so the "e" of the path has to be raised to "E" before
  // the lookup.
  env.Set("POSTVANE_DRIVE_E", "/mnt/e");
  EXPECT_EQ(NativePath("e:\\a"), "/mnt/e/a");
}

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("Mail/joe");
    dir_.MakeDirectory("Mail/MARY");
    dir_.Write("config/postvane.cfg", "x");
    // Abc and aBC differ only in case, which needs a file system that tells them apart. For "ABC"
    // neither is exact, and Abc wins because "A" comes before "a" in byte order.
    dir_.Write("dup/Abc", "1");
    dir_.Write("dup/aBC", "2");
    dir_.Write("dup/abd", "3");
  }
  test::TempDir dir_;
};

TEST_F(ResolvePathTest, ResolvesEachComponentIgnoringCase) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Mail/joe", "Mail/joe"},                        // exact
      {"mail/JOE", "Mail/joe"},                        // every component inexact
      {"MAIL/joe/", "Mail/joe/"},                      // trailing separator kept
      {"mail//Joe", "Mail/joe"},                       // doubled separator
      {"CONFIG/POSTVANE.CFG", "config/postvane.cfg"},  // a file
      {"mail/mary/new.msg", "Mail/MARY/new.msg"},      // a new name keeps its case
      {"mail/NOBODY/new.msg", "Mail/NOBODY/new.msg"},  // missing components stay as given
      {"dup/ABC", "dup/Abc"},                          // first inexact match in byte order
      {"dup/aBC", "dup/aBC"},                          // exact match wins
      {"dup/ABD", "dup/abd"},
      {"nothing/here", "nothing/here"},
  };
  for (const Case& c : cases) {
    // A missing component does not undo what was resolved before it: "mail/NOBODY/new.msg" still
    // gets "Mail", and the rest stays as given.
    EXPECT_EQ(ResolvePath(dir_.At(c.input)), dir_.At(c.expected)) << c.input;
  }
}

TEST_F(ResolvePathTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::string resolved = ResolvePath("MAIL/Joe");
  std::string missing = ResolvePath("NEW.TXT");
  // Go back before checking, so that a failed check cannot leave later tests in a temporary
  // directory.
  ASSERT_EQ(chdir(old), 0);
  // The result stays relative; the current directory is not put in front of it.
  EXPECT_EQ(resolved, "Mail/joe");
  EXPECT_EQ(missing, "NEW.TXT");
}

TEST(ExecutableDirectoryTest, IsTheDirectoryOfTheRunningProgram) {
  std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating null, so the string is built from the length n. The rfind from
  // position 0 gives 0 only if the program's path begins with dir.
  EXPECT_EQ(std::string(self, static_cast<size_t>(n)).rfind(dir, 0), 0u);
}

// A final ".*" also matches a name without a dot, so "NAME.*" takes "name" but not "names".
// Elsewhere the dot must be there: "*.MSG" refuses "msg", and "*." refuses "abc". A "*" may stand
// for nothing, as in "a*c" with "ac", while "?" needs one character.
TEST(WildcardMatchTest, Os2Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool expected;
  } cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*.*", "readme", true},  // no dot: still matched
      {"*.*", "mail.msg", true},
      {"*.*", "a.b.c", true},
      {"NAME.*", "name", true},
      {"NAME.*", "names", false},
      {"*.MSG", "1234.msg", true},  // case does not matter
      {"*.msg", "1234.MSG", true},
      {"*.MSG", "1234.msgx", false},
      {"*.MSG", "msg", false},
      {"?.txt", "a.txt", true},
      {"?.txt", ".txt", false},  // "?" is exactly one character
      {"?.txt", "ab.txt", false},
      {"a?c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"*.", "abc", false},  // a lone final dot is a character like any other
      {"*.mbx", "JOHN.MBX", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.expected) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace pv::os
