/*
 * Checks the text steps for configuration lines and the LineReader that combines them. A line is
 * cut at 255 bytes, loses its comment, is skipped if nothing but blanks is left, and is then split
 * into key and value or delivered as text. The options shape the value or text, while a key is
 * collapsed, trimmed and upper-cased under every option set tried here. One test rebuilds these
 * steps from the separate functions and compares the results on random lines, so a change in their
 * order shows there.
 */
#include "message/line_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pv {
namespace {

TEST(LineTextTest, CommentsBlanksAndSplitting) {
  Str s("value # comment ; more");
  StripComment(s);
  EXPECT_EQ(s, "value ");
  s = "a;b#c";
  StripComment(s);
  EXPECT_EQ(s, "a");
  // StripComment cuts at the first "#" or ";" and leaves blanks alone. CollapseBlanks turns each
  // run of spaces and tabs into one space, also at the ends, and knows nothing of comments: "a
  // \tb;c" becomes "a \tb" with the one and "a b;c" with the other.
  const struct {
    const char* text;
    const char* stripped;  // StripComment
    const char* collapsed;  // CollapseBlanks
  } cases[] = {
      {" \t a \t\t b  ", " \t a \t\t b  ", " a b "},
      {"#all", "", "#all"},
      {";x#y", "", ";x#y"},
      {"a b c", "a b c", "a b c"},
      {"a\tb", "a\tb", "a b"},
      {"ab  ", "ab  ", "ab "},
      {"a \tb;c", "a \tb", "a b;c"},
      {"one two  three\t\tfour", "one two  three\t\tfour", "one two three four"},
      {"\t", "\t", " "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    s = c.text;
    StripComment(s);
    EXPECT_EQ(s, c.stripped) << c.text;
    s = c.text;
    CollapseBlanks(s);
    EXPECT_EQ(s, c.collapsed) << c.text;
  }
  Str key, value;
  // An "=" is preferred even when a ":" comes before it, so the key here is "A:B". Only without an
  // "=" does the first ":" split, and later colons stay in the value, as in the path below.
  EXPECT_TRUE(SplitKeyValue("A:B=C", key, value));
  EXPECT_EQ(key, "A:B");
  EXPECT_EQ(value, "C");
  EXPECT_TRUE(SplitKeyValue("TARGET: c:\\spool", key, value));
  EXPECT_EQ(key, "TARGET");
  EXPECT_EQ(value, " c:\\spool");
  // A line without a separator must leave the caller's key as it was.
  key = "k";
  EXPECT_FALSE(SplitKeyValue("just words", key, value));
  EXPECT_EQ(key, "k");
}

class LineReaderTest : public ::testing::Test {
 protected:
  // The options set here leave out upper-casing, so values keep their case unless a test sets
  // others.
  std::unique_ptr<LineReader> Open(const std::string& text) {
    dir_.Write("cfg", text);
    auto reader = LineReader::Open(dir_.At("cfg"));
    EXPECT_EQ(reader->TakeStatus(), 0u);
    reader->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);
    return reader;
  }
  test::TempDir dir_;
};

TEST_F(LineReaderTest, KeyValueNormalisation) {
  auto reader = Open(
      "  mail dir  =  C:\\Mail  \r\n"
      "# only a comment\r\n"
      "\r\n"
      "X = a#b\r\n"
      "just words\r\n"
      "A:B=C\r\n"
      "KEY =\r\n");
  Str key, value;
  ASSERT_EQ(reader->ReadKeyValue(key, value), 0u);
  EXPECT_EQ(key, "MAIL DIR");
  EXPECT_EQ(value, "C:\\Mail");
  EXPECT_EQ(reader->LineNumber(), 1);
  ASSERT_EQ(reader->ReadKeyValue(key, value), 0u);
  EXPECT_EQ(key, "X");
  EXPECT_EQ(value, "a");
  EXPECT_EQ(reader->LineNumber(), 4);
  // A line without a separator is reported but does not stop the reader; the next call goes on
  // with the line after it.
  EXPECT_EQ(reader->ReadKeyValue(key, value), LineReader::kNoSeparator);
  EXPECT_EQ(reader->LineNumber(), 5);
  EXPECT_EQ(reader->TakeStatus(), LineReader::kNoSeparator);
  ASSERT_EQ(reader->ReadKeyValue(key, value), 0u);
  EXPECT_EQ(key, "A:B");
  EXPECT_EQ(value, "C");
  ASSERT_EQ(reader->ReadKeyValue(key, value), 0u);
  EXPECT_EQ(key, "KEY");
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(reader->ReadKeyValue(key, value), LineReader::kEndOfFile);
  // Reaching the end does not raise the line number past the last line.
  EXPECT_EQ(reader->LineNumber(), 7);
}

TEST_F(LineReaderTest, TextLinesSkipEmptyAndKeepCase) {
  // Lines that are empty, or empty once the comment is cut, are skipped. In the first line,
  // cutting the comment leaves a trailing blank, which trimming then removes.
  auto reader = Open("  John   Smith ; comment\n\n;\n  mary\n");
  Str line;
  ASSERT_EQ(reader->ReadTextLine(line), 0u);
  EXPECT_EQ(line, "John Smith");
  ASSERT_EQ(reader->ReadTextLine(line), 0u);
  EXPECT_EQ(line, "mary");
  EXPECT_EQ(reader->ReadTextLine(line), LineReader::kEndOfFile);
  reader->SetOptions(0xFF);
}

TEST_F(LineReaderTest, UpperCaseOptionAndMissingFile) {
  auto reader = Open("Abc\n");
  // 7 includes upper-casing, which the options set by Open do not.
  reader->SetOptions(7);
  Str line;
  ASSERT_EQ(reader->ReadTextLine(line), 0u);
  EXPECT_EQ(line, "ABC");
  auto missing = LineReader::Open(dir_.At("absent"));
  EXPECT_EQ(missing->TakeStatus(), 110u);
  // TakeStatus hands the status out once and resets it to 0.
  EXPECT_EQ(missing->TakeStatus(), 0u);
}

// Random lines of the bytes that decide (blanks, tabs, control bytes, both
// separators, both comment marks, bytes beyond ASCII; some longer than a
// line holds) give what the separate steps give: the comment cut, blank
// lines skipped, the split at the first "=" else ":", the key collapsed,
// trimmed and upper-cased, the value normalised per the options.
TEST_F(LineReaderTest, KeyValuesAsTheStepsMakeThem) {
  const char kBytes[] = {' ', '\t', '\x01', '\x0b', 'a', 'B', 'z', '=', ':', '#', ';', '\x7f', '\xe9', '\\'};
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 random(21);
  for (uint8_t options : {uint8_t{3}, uint8_t{7}, uint8_t{1}, uint8_t{0}}) {
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      std::string line;
      // About one line in fifty has 240 to 279 bytes, so that some pass the limit of 255; the
      // others have 0 to 15, where blank lines and missing separators are frequent.
      const size_t length = random() % 50 == 0 ? 240 + random() % 40 : random() % 16;
      for (size_t j = 0; j < length; ++j) line += kBytes[random() % sizeof(kBytes)];
      lines.push_back(line);
      text += line + "\n";
    }
    auto reader = Open(text);
    reader->SetOptions(options);
    for (const std::string& raw : lines) {
      // The assignment cuts at 255 bytes before the comment is looked for, in the same order as
      // the reader: a comment mark beyond the cut has no effect.
      Str line = raw;
      StripComment(line);
      if (TrimView(line).empty()) continue;  // no byte above 32: skipped
      Str want_key, want_value;
      uint32_t want_status = 0;
      if (!SplitKeyValue(line, want_key, want_value)) {
        // Without a separator the whole line is expected as the key, and the value has to be
        // emptied.
        want_key = line;
        want_value.clear();
        want_status = LineReader::kNoSeparator;
      }
      CollapseBlanks(want_key);
      want_key = UpperStr(TrimView(want_key));
      if (want_status == 0) {
        if (options & LineReader::kCollapseBlanks) CollapseBlanks(want_value);
        if (options & LineReader::kTrimBlanks) want_value = TrimView(want_value);
        if (options & LineReader::kUpperCase) want_value = UpperStr(want_value);
      }
      Str key, value;
      ASSERT_EQ(reader->ReadKeyValue(key, value), want_status) << raw;
      // Clears the kNoSeparator that such a line leaves behind before the next one is read.
      reader->TakeStatus();
      ASSERT_EQ(key, want_key) << raw;
      ASSERT_EQ(value, want_value) << raw;
      ASSERT_EQ(reader->LastRawLine(), Str(raw)) << raw;
    }
    Str key, value;
    // Every line not skipped above has been matched by one read, so nothing may be left over.
    EXPECT_EQ(reader->ReadKeyValue(key, value), LineReader::kEndOfFile);
  }
}

// Only a cut inside the value's last word counts: a cut in a comment, on a
// blank or of a line that fits leaves the value whole. The value itself is
// cut at 255 bytes either way.
TEST_F(LineReaderTest, ACutInsideTheLastWordIsToldApart) {
  // These are 9 bytes, so a value of 246 fills the line to exactly 255 and one of 247 loses its
  // last byte.
  const std::string key = "TARGET = ";
  const std::string word(300, 'w');
  const struct {
    const char* what;
    std::string line;
    bool cut;
  } cases[] = {
      {"a word longer than the line takes", key + word, true},
      {"a line of exactly 255 bytes", key + std::string(255 - key.size(), 'w'), false},
      {"a line one byte too long", key + std::string(256 - key.size(), 'w'), true},
      {"the cut in a comment", key + "joe # " + word, false},
      {"the cut at a blank", key + std::string(255 - key.size(), 'w') + " x", false},
      {"the cut after a blank", key + std::string(254 - key.size(), 'w') + " x", false},
      {"a comment right after the cut", key + std::string(255 - key.size(), 'w') + "#x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = Open(c.line + "\r\nNEXT = short\r\n");
    Str k, v;
    ASSERT_EQ(reader->ReadKeyValue(k, v), 0u);
    EXPECT_EQ(reader->LastValueCut(), c.cut);
    // The raw line keeps its comment but is cut at 255 bytes as well.
    EXPECT_EQ(reader->LastRawLine().str(), c.line.substr(0, 255));
    ASSERT_EQ(reader->ReadKeyValue(k, v), 0u);
    // The mark belongs to one line only: a short line after a cut one has to clear it.
    EXPECT_FALSE(reader->LastValueCut());
    EXPECT_EQ(v, "short");
  }
}

}  // namespace
}  // namespace pv
