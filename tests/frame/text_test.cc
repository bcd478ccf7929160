/*
 * Checks the 255-byte string type Str and the text helpers around it: number parsing, number
 * formatting, padding, case folding and path handling. The limit applies however a Str grows, by
 * construction, appending or concatenation, and the excess is dropped silently. Case folding
 * touches ASCII letters only, so bytes above 127 stay as they are.
 */
#include "frame/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

TEST(StrTest, EveryWayOfGrowingCutsAt255) {
  std::string long_text(300, 'x');
  Str constructed(long_text);
  EXPECT_EQ(constructed.size(), 255u);
  Str appended(std::string(250, 'a'));
  // 250 and 9 bytes would make 259, so only the first five of the new ones, bcdef, fit.
  appended += "bcdefghij";
  EXPECT_EQ(appended.size(), 255u);
  EXPECT_EQ(appended.view().substr(250), "bcdef");
  Str concatenated = Str(std::string(200, 'a')) + std::string(100, 'b');
  EXPECT_EQ(concatenated.size(), 255u);
  Str full(long_text);
  full += 'z';
  EXPECT_EQ(full.back(), 'x');
}

TEST(StrTest, AppendingItselfKeepsItsBytes) {
  Str s("abc");
  // Source and target are the same buffer here, so the append must not read bytes it has already
  // overwritten, nor follow the growing length.
  s += s;
  EXPECT_EQ(s, "abcabc");
}

struct NumberCase {
  const char* text;
  bool ok;
  int32_t value;
};

TEST(StrToLongTest, AcceptsOnlyWholeNumbers) {
  // Hexadecimal after $ may use all 32 bits, so $FFFFFFFF is -1, whereas decimal 2147483648 is out
  // of range. Blanks around a number are accepted, a tab is not.
  const NumberCase cases[] = {
      {"3", true, 3},          {"  42  ", true, 42},    {"-1", true, -1},
      {"+7", true, 7},         {"$10", true, 16},       {"$ff", true, 255},
      {"$FFFFFFFF", true, -1}, {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"", false, 0},         {"  ", false, 0},
      {"1 2", false, 0},       {"10K", false, 0},       {"$", false, 0},
      {"-", false, 0},         {"ff", false, 0},        {"3\t", false, 0},
  };
  for (const NumberCase& c : cases) {
    // The preset shows that a rejected text leaves the caller's variable untouched.
    int32_t value = 12345;
    EXPECT_EQ(StrToLong(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
  }
}

TEST(TextHelpersTest, ConversionsAndPadding) {
  EXPECT_EQ(IntToStr(0), "0");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(IntToStr(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(Int64ToStr(5000000000LL), "5000000000");
  EXPECT_EQ(PadLeft("7", 2, '0'), "07");
  EXPECT_EQ(PadLeft("123", 2, '0'), "123");
  EXPECT_EQ(Hex4(0xBEEF), "BEEF");
  EXPECT_EQ(Hex8(0x1A2B), "00001A2B");
  EXPECT_EQ(Hex16(0xC0000005ull), "00000000C0000005");
  EXPECT_EQ(UpperStr("abc-Z\xE0"), "ABC-Z\xE0");
  EXPECT_TRUE(EqualsNoCase("Postmaster", "POSTMASTER"));
  EXPECT_FALSE(EqualsNoCase("\xE0", "\xC0"));
  EXPECT_EQ(TrimView("\t a b \r\n"), "a b");
}

TEST(TextHelpersTest, AddBackslashUsesTheNativeSeparatorOnce) {
  Str path("/var/mail");
  AddBackslash(path);
  EXPECT_EQ(path, "/var/mail/");
  AddBackslash(path);
  EXPECT_EQ(path, "/var/mail/");
  Str empty;
  // An empty path becomes the root directory, so callers that mean "no directory" must test for it
  // first.
  AddBackslash(empty);
  EXPECT_EQ(empty, "/");
  EXPECT_EQ(DirectoryPart("/a/b/c.msg"), "/a/b/");
  EXPECT_EQ(DirectoryPart("c.msg"), "");
}

}  // namespace
}  // namespace pv
