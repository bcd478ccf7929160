// The text HEADER and BODY conditions see and the matcher they use: encoded
// words, transfer decodings, Content-Type parameters and the PCRE2 wrapper.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "message/encoded_words.h"
#include "message/message_content.h"
#include "message/regex_matcher.h"
#include "message/transfer_decoding.h"

namespace pv {
namespace {

TEST(EncodedWordsTest, DecodedWhereWellFormedOtherwiseKept) {
  struct Case {
    const char* value;
    const char* decoded;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?0J/RgNC40LLQtdGC?=", "Привет"},
      {"=?utf-8?q?a=3Db_c?=", "a=b c"},
      {"x =?ISO-8859-1?Q?=E9?= y", "x é y"},
      {"=?UTF-8?Q?a?=  \t =?UTF-8?Q?b?=", "ab"},          // blanks between two words go
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},          // other text stays
      {"=?UTF-8*ru?Q?a?=", "a"},                          // a language after the charset
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},              // no such encoding
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},              // a blank inside: no encoded word
      {"=?UTF-8?Q?open", "=?UTF-8?Q?open"},
      {"=?x-unknown?Q?=C1?=", "\xC1"},                     // an unknown code page: the bytes as they are
      {"=?us-ascii?Q?=E9?=", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEncodedWords(c.value), c.decoded) << c.value;
}

TEST(TransferDecodingTest, LenientDecoding) {
  struct Case {
    bool base64;
    const char* text;
    const char* decoded;
  } cases[] = {
      {true, "aGVsbG8=", "hello"},
      {true, "aGVs\nbG8h\n", "hello!"},
      {true, "a G!V*s bG8", "hello"},   // what is no base64 is passed over
      {false, "a=3Db", "a=b"},
      {false, "soft=\nbreak", "softbreak"},
      {false, "soft=  \r\nbreak\r\n", "softbreak\n"},
      {false, "kept =ZZ and =", "kept =ZZ and "},
      {false, "=c3=a9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out;
    if (c.base64) {
      AppendBase64Decoded(c.text, out);
    } else {
      AppendQuotedPrintableDecoded(c.text, false, out);
    }
    EXPECT_EQ(out, c.decoded) << c.text;
  }
}

TEST(ContentParameterTest, NamesInAnyCaseQuotedValues) {
  const char kValue[] = "multipart/mixed; Boundary=\"a;b=c\"; charset = koi8-r ;flag; x=\"unclosed";
  EXPECT_EQ(ContentParameter(kValue, "boundary"), "a;b=c");
  EXPECT_EQ(ContentParameter(kValue, "charset"), "koi8-r");
  EXPECT_EQ(ContentParameter(kValue, "flag"), "");
  EXPECT_EQ(ContentParameter(kValue, "x"), "unclosed");
  EXPECT_EQ(ContentParameter("text/plain", "charset"), "");
}

TEST(RegexMatcherTest, UtfModeCaselessUnlessAskedAndBounded) {
  struct Case {
    const char* pattern;
    std::string text;
    RegexMatcher::Result result;
  } cases[] = {
      {"привет", "ПРИВЕТ всем", RegexMatcher::Result::kMatch},
      {"(?-i)привет", "ПРИВЕТ", RegexMatcher::Result::kNoMatch},
      {"^\\w+$", "Заходите", RegexMatcher::Result::kMatch},    // \w knows letters beyond ASCII
      {"a.b", "a\xFF" "b", RegexMatcher::Result::kNoMatch},     // an invalid byte is no character
      {"b$", "a\xFF" "b", RegexMatcher::Result::kMatch},        // but the rest of the text is matched
      {"^(a|aa)+$", std::string(200, 'a') + "b", RegexMatcher::Result::kLimit},
  };
  RegexMatchSpace space;
  for (const Case& c : cases) {
    std::string error;
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.Compile(c.pattern, error)) << c.pattern << ": " << error;
    EXPECT_EQ(matcher.Match(space, c.text), c.result) << c.pattern;
  }
  std::string error;
  // Interpreted and, once matched often enough, JIT-compiled: the limit holds for both.
  for (bool jit_now : {false, true}) {
    RegexMatcher hostile;
    ASSERT_TRUE(hostile.Compile("^(a|aa)+$", error, jit_now));
    for (uint32_t i = 0; i <= RegexMatcher::kJitAfter; ++i) {
      EXPECT_EQ(hostile.Match(space, std::string(200, 'a') + "b"), RegexMatcher::Result::kLimit) << i;
      EXPECT_EQ(hostile.Match(space, std::string(200, 'a')), RegexMatcher::Result::kMatch) << i;
    }
  }
  RegexMatcher broken;
  EXPECT_FALSE(broken.Compile("ab(c", error));
  EXPECT_EQ(error, "missing closing parenthesis at position 4");
  EXPECT_EQ(broken.Match(space, "ab(c"), RegexMatcher::Result::kNoMatch);  // nothing is held
  EXPECT_FALSE(RegexMatcher().Compile("\xFF", error));  // a pattern must be UTF-8
}

// A pattern that is a plain text is looked for without PCRE2 where the text
// is ASCII; whatever the text, it finds what PCRE2 finds. PCRE2's own answer
// comes from the same pattern in a group, which is never a plain text.
TEST(RegexMatcherTest, PlainTextsFindWhatPcre2Finds) {
  RegexMatchSpace space;
  std::string error;
  auto expect_same = [&](const std::string& pattern, const std::string& text) {
    RegexMatcher matcher, reference;
    const bool compiles = matcher.Compile(pattern, error);
    ASSERT_EQ(compiles, reference.Compile("(?:" + pattern + ")", error)) << pattern;
    if (!compiles) return;
    std::string_view matched, reference_matched;
    const RegexMatcher::Result result = matcher.Match(space, text, &matched);
    ASSERT_EQ(result, reference.Match(space, text, &reference_matched)) << pattern << " in " << text;
    if (result == RegexMatcher::Result::kMatch) {
      ASSERT_EQ(matched.data(), reference_matched.data()) << pattern << " in " << text;
      ASSERT_EQ(matched.size(), reference_matched.size()) << pattern << " in " << text;
    }
  };
  const std::string kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF";  // a caseless "k" and "s"
  struct Case {
    const char* pattern;
    bool plain;
  } patterns[] = {
      {"^\\[list-7\\]", true}, {"list", true}, {"KEY", true}, {"^sk", true}, {"a\\.b\\x23c\\x3b", true},
      {"^", true}, {"", true}, {"x-spam: yes", true}, {"a.b", false}, {"\\x{41}", false}, {"\\x4", false},
      {"\\d", false}, {"a$", false}, {"\\xC5", false}, {"é", false}, {"a\\", false}, {"(?-i)k", false},
  };
  const std::string texts[] = {
      "",  "[list-7] news", "[LIST-7]", "[list-70", "xx[list-7]", "monkey", "MONKEYS", kelvin + "EY",
      "mon" + kelvin + "ey", "\xFF" "key", "Sk", long_s + "k", "s" + kelvin, "a.b#c;", "A.B#C;d", "a.bxc;",
      "X-Spam: YES", "x-spam:  yes", "caf\xC3\xA9 list", std::string(RegexMatcher::kMatchLimit, 'k') + "ey",
  };
  for (const Case& c : patterns) {
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.Compile(c.pattern, error) || !c.plain) << c.pattern;
    EXPECT_EQ(matcher.plain(), c.plain) << c.pattern;
    for (const std::string& text : texts) expect_same(c.pattern, text);
  }
  // Random patterns and texts of the characters that decide: letters with
  // a caseless partner beyond ASCII, metacharacters, escapes, bytes beyond
  // ASCII and invalid ones.
  const std::vector<std::string> pattern_pieces = {"a", "K", "s", "S", "k", "-", " ", "\\", "[", "]", ".", "^",
                                                   "$", "*", "+", "?", "{", "}", "|", "#", "\\x4b", "\\x2", "x", "1"};
  const std::vector<std::string> text_pieces = {"a", "A", "k", "K", "s", "S", "-", " ", "[", "]", ".", "#",
                                                "x", "1", kelvin, long_s, "\xC3\xA9", "\xFF"};
  std::mt19937 random(24);
  auto pick = [&](const std::vector<std::string>& pieces, size_t most) {
    std::string out;
    for (size_t n = random() % (most + 1); n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  size_t plain = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string pattern = pick(pattern_pieces, 4);
    RegexMatcher matcher;
    if (matcher.Compile(pattern, error) && matcher.plain()) ++plain;
    for (int j = 0; j < 4; ++j) expect_same(pattern, pick(text_pieces, 10));
  }
  EXPECT_GT(plain, 500u);  // the plain path was taken often
}

// Patterns matched one after another through one space each get their own
// answer and the part they covered, whatever groups they have.
TEST(RegexMatcherTest, PatternsSharingOneSpaceReportTheirOwnMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    RegexMatcher::Result result;
    const char* matched;
  } cases[] = {
      {"l+o", "hello", RegexMatcher::Result::kMatch, "llo"},
      {"(w)(o)(r)(l)(d)", "hello world", RegexMatcher::Result::kMatch, "world"},
      {"^\\[list-1\\]", "[list-2] news", RegexMatcher::Result::kNoMatch, ""},
      {"(a|b)+c", "xxababcxx", RegexMatcher::Result::kMatch, "ababc"},
      {"^(a|aa)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", RegexMatcher::Result::kLimit, ""},
      {"é+", "cafÉé!", RegexMatcher::Result::kMatch, "Éé"},
  };
  RegexMatchSpace space;
  std::vector<RegexMatcher> matchers(std::size(cases));
  std::string error;
  for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(matchers[i].Compile(cases[i].pattern, error)) << error;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::string_view matched;
      EXPECT_EQ(matchers[i].Match(space, cases[i].text, &matched), cases[i].result) << cases[i].pattern;
      if (cases[i].result == RegexMatcher::Result::kMatch) {
        EXPECT_EQ(matched, cases[i].matched) << cases[i].pattern;
      }
    }
  }
}

}  // namespace
}  // namespace pv
