#include "routing/parsed_routing_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pv {
namespace {

// A file of more lines than the first block of lines is made for: the
// lines read first stay where they were while the later ones are read, and
// every line keeps its own texts.
TEST(ParsedRoutingFileTest, LinesStayPutPastTheFirstBlock) {
  constexpr int kRules = 40000;  // two significant lines each
  test::TempDir dir;
  std::string text = "CONFIG = Main\n";
  for (int i = 0; i < kRules; ++i) {
    text += "from = Joe" + std::to_string(i % 3) + "@Here\n";
    text += "  # a comment\n";
    text += "Action\t=  pop3\n";
  }
  text += "Frum = x\n";
  dir.Write("rules.cfg", text);
  ParsedRoutingFile file(dir.At("rules.cfg"));
  LineStep first;
  ASSERT_TRUE(file.At(0, first));
  const RoutingLine* first_line = first.line;

  std::vector<const RoutingLine*> seen;
  LineStep step;
  for (size_t index = 1; file.At(index, step); ++index) seen.push_back(step.line);
  ASSERT_EQ(seen.size(), 2u * kRules + 1);
  EXPECT_EQ(first_line->value.view(), "Main");
  EXPECT_EQ(first_line->upper.view(), "MAIN");
  for (int i = 0; i < kRules; ++i) {
    const RoutingLine& from = *seen[2 * i];
    const RoutingLine& action = *seen[2 * i + 1];
    const std::string joe = "Joe" + std::to_string(i % 3) + "@Here";
    ASSERT_EQ(from.keyword, kKeywordFrom) << i;
    EXPECT_EQ(from.keyword_text.view(), "FROM");
    EXPECT_EQ(from.value.view(), joe);
    EXPECT_EQ(from.upper.view(), "JOE" + std::to_string(i % 3) + "@HERE");
    EXPECT_EQ(from.number, 2 + 3 * i);
    ASSERT_EQ(from.pieces().size(), 1u);
    ASSERT_EQ(from.pieces()[0].patterns.size(), 1u);
    EXPECT_EQ(from.pieces()[0].patterns[0].local(), "JOE" + std::to_string(i % 3));
    EXPECT_EQ(action.keyword, kKeywordAction);
    EXPECT_EQ(action.value.view(), "pop3");
    EXPECT_EQ(action.code, kActionPop3);
    EXPECT_EQ(action.number, 4 + 3 * i);
  }
  // Lines of the same value share their pieces; other values have their own.
  EXPECT_EQ(seen[0]->pieces().data(), seen[6]->pieces().data());
  EXPECT_NE(seen[0]->pieces().data(), seen[2]->pieces().data());
  const RoutingLine& unknown = *seen.back();
  EXPECT_TRUE(unknown.faulty());
  EXPECT_EQ(unknown.keyword_text.view(), "FRUM");
  EXPECT_EQ(unknown.value.view(), "x");
  EXPECT_EQ(unknown.number, 3 * kRules + 2);
}

// The texts the messages about faulty lines name: the keyword as the line
// wrote it (upper-cased), the whole line when it has no separator, and what
// is wrong with a HEADER value.
TEST(ParsedRoutingFileTest, FaultyLinesKeepTheirTexts) {
  test::TempDir dir;
  dir.Write("rules.cfg",
            "no separator here\n"
            "TARGET =\n"
            "header = Subject (\n"
            "Body = !^hello\n");
  ParsedRoutingFile file(dir.At("rules.cfg"));
  LineStep step;
  ASSERT_TRUE(file.At(0, step));
  EXPECT_EQ(step.line->status, RuleFileReader::Line::kNoSeparator);
  EXPECT_EQ(step.line->keyword_text.view(), "NO SEPARATOR HERE");
  EXPECT_TRUE(step.line->value.empty());
  ASSERT_TRUE(file.At(1, step));
  EXPECT_EQ(step.line->status, RuleFileReader::Line::kEmptyValue);
  EXPECT_EQ(step.line->keyword_text.view(), "TARGET");
  ASSERT_TRUE(file.At(2, step));
  EXPECT_FALSE(step.value_ok);
  EXPECT_EQ(step.line->keyword_text.view(), "HEADER");
  EXPECT_TRUE(step.line->problem().starts_with("pattern \"(\" does not compile: missing"))
      << step.line->problem();
  ASSERT_TRUE(file.At(3, step));
  EXPECT_TRUE(step.value_ok);
  EXPECT_TRUE(step.line->problem().empty());
  ASSERT_NE(step.line->condition(), nullptr);
  EXPECT_TRUE(step.line->condition()->negated);
  EXPECT_EQ(step.line->condition()->pattern, "^hello");
  EXPECT_FALSE(file.At(4, step));
}

}  // namespace
}  // namespace pv
