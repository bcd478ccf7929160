#include "frame/command_tokens.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

TEST(CommandTokensTest, SplitsAtBlanksAndJoinsQuotedPieces) {
  const TokenCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\"", {}},
      {"a\"b c\"d", {"ab cd"}},
      {"tab\tinside", {"tab\tinside"}},
      {"-c My.cfg Main", {"-c", "My.cfg", "Main"}},
      {"\"unclosed quote", {"unclosed quote"}},
  };
  for (const TokenCase& c : cases) EXPECT_EQ(TokeniseCommandLine(c.text), c.tokens) << c.text;
}

TEST(CommandTokensTest, CutsTokensAt255) {
  auto tokens = TokeniseCommandLine(std::string(300, 'x') + " y");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].size(), 255u);
  EXPECT_EQ(tokens[1], "y");
}

}  // namespace
}  // namespace pv
