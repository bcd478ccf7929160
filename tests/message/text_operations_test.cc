/*
 * Checks the small text steps used on messages: taking words off the front of a text, joining the
 * pieces of a folded value, and replacing placeholders. Results are held in a Str and so end at
 * 255 bytes.
 */
#include "message/text_operations.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

struct WordCase {
  const char* text;
  bool ok;
  const char* word;
  const char* rest;
};

TEST(NextWordTest, TakesTheTextUpToTheFirstBlank) {
  // Only a space separates words, a tab does not. A leading space gives an empty word and still
  // counts as success; failure means that the text was empty.
  const WordCase cases[] = {
      {"TO: a@b c", true, "TO:", "a@b c"},
      {"word", true, "word", ""},
      {"", false, "(unchanged)", ""},
      {"a  b", true, "a", " b"},      // only one blank is taken off
      {" lead", true, "", "lead"},
      {"end ", true, "end", ""},
      {"tab\tis text", true, "tab\tis", "text"},
  };
  for (const WordCase& c : cases) {
    Str text(c.text);
    // The marker shows that a failed call leaves the word alone.
    Str word("(unchanged)");
    EXPECT_EQ(NextWord(text, word), c.ok) << c.text;
    EXPECT_EQ(word, c.word) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(NextWordTest, TwoBlanksInARowGiveAnEmptyWord) {
  Str text("a  b");
  Str word;
  // The loop must stop on the result, not on an empty word, or "b" would be lost.
  std::string words;
  while (NextWord(text, word)) words += "[" + word.str() + "]";
  EXPECT_EQ(words, "[a][][b]");
}

TEST(JoinPiecesTest, UnfoldsTheValueAndReleasesThePieces) {
  TextList pieces;
  pieces.Add("hello");
  pieces.Add(" world");
  Str value("old");
  // 11 is the joined length, 5 + 6; the blank in front of "world" is kept.
  JoinPieces(value, pieces, 11);
  EXPECT_EQ(value, "hello world");
  EXPECT_TRUE(pieces.empty());
}

TEST(JoinPiecesTest, NoValueGivesEmptyText) {
  TextList pieces;
  Str value("old");
  JoinPieces(value, pieces, 0);
  EXPECT_EQ(value, "");
  EXPECT_TRUE(pieces.empty());
}

TEST(JoinPiecesTest, ALongValueIsCutAt255) {
  TextList pieces;
  std::string expected;
  // Ten pieces of 40 bytes make 400. The cut at 255 keeps six whole pieces, 240 bytes, and 15
  // bytes of the seventh.
  for (int i = 0; i < 10; ++i) {
    std::string piece(" " + std::string(39, static_cast<char>('a' + i)));
    pieces.Add(piece);
    expected += piece;
  }
  Str value;
  JoinPieces(value, pieces, expected.size());
  EXPECT_EQ(value.view(), expected.substr(0, 255));
  EXPECT_TRUE(pieces.empty());
}

struct ReplaceCase {
  std::string text;
  const char* placeholder;
  std::string replacement;
  std::string expected;
};

TEST(ReplaceAllTest, ReplacesEveryOccurrenceInAnyCase) {
  // A placeholder also matches at the start of a longer word, as "%FF" shows, so "%FROM" has to be
  // replaced before "%F". An empty placeholder changes nothing. In the first cut row, 250 + 10
  // bytes leave room for only five of the replacement.
  const ReplaceCase cases[] = {
      {"run %f and %F", "%F", "X", "run X and X"},
      {"Run %f", "%F", "x.txt", "Run x.txt"},  // the text keeps its own case
      {"%FROM %F", "%FROM", "joe@host", "joe@host %F"},
      {"nothing here", "%F", "X", "nothing here"},
      {"%F", "%F", "", ""},
      {"%F%F%F", "%F", "-", "---"},
      // A replacement holding the placeholder is not searched again.
      {"a %F b %f", "%F", "[%F]", "a [%F] b [%F]"},
      {"%f", "%F", "%f%F", "%f%F"},
      // No occurrence is formed across the end of an inserted replacement.
      {"%FF", "%F", "%", "%F"},
      {"text", "", "X", "text"},
      // The result is cut at 255 characters.
      {std::string(250, 'a') + "%F", "%F", "0123456789", std::string(250, 'a') + "01234"},
      {"%F" + std::string(250, 'b'), "%F", std::string(300, 'r'), std::string(255, 'r')},
  };
  for (const ReplaceCase& c : cases) {
    Str text(c.text);
    ReplaceAll(text, c.placeholder, c.replacement);
    EXPECT_EQ(text.view(), c.expected) << c.text << " / " << c.placeholder;
  }
}

}  // namespace
}  // namespace pv
