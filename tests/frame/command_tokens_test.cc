/*
 * Checks how a command line is split into words and how a file name placed in it stays whole.
 * Plain text goes through TokeniseCommandLine. Text mixed with file names travels as
 * CommandPieces, where a flag marks the names, and becomes either a word list
 * (TokeniseCommandPieces) or one command string (ShellCommandText). The string is judged by a real
 * /bin/sh: ShellWords runs it and reads back the arguments the shell made. One list of awkward
 * names feeds both checks.
 */
#include "frame/command_tokens.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace pv {
namespace {

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

TEST(CommandTokensTest, SplitsAtBlanksAndJoinsQuotedPieces) {
  // A blank splits but a tab does not, quotes may open in the middle of a word, an empty pair of
  // quotes gives no word, and an unclosed quote runs to the end of the text.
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

// Names that a shell would take apart or act on in every quoting state.
const std::vector<std::string> kHostileNames = {
    "plain", "two words", "it's", "\"dq\"", "$(touch P1);`touch P2`|&<>", "-rf", "new\nline",
    "back\\slash\\", "'", "''\\''", "\xe9\xff", "%F %S",
};

TEST(CommandPiecesTest, AFileNameStaysInItsWordUnsplit) {
  for (const std::string& name : kHostileNames) {
    CommandPieces pieces{{"-a \"b c\" --in=", false}, {name, true}, {" x'y", false}};
    EXPECT_EQ(TokeniseCommandPieces(pieces, FileNameForm::kAsItIs),
              (std::vector<std::string>{"-a", "b c", "--in=" + name, "x'y"}))
        << name;
    // For an interpreter: single-quoted, or only its quotes escaped inside
    // a single-quoted stretch of the text.
    EXPECT_EQ(TokeniseCommandPieces(pieces, FileNameForm::kSingleQuoted),
              (std::vector<std::string>{"-a", "b c", "--in=" + ShellQuoted(name), "x'y"}))
        << name;
    // To the splitter a single quote is an ordinary character, so the blank still splits here. The
    // name loses its own outer quotes because the text supplies them: the name plain gives the
    // words 'a and plain'.
    CommandPieces inside{{"'a ", false}, {name, true}, {"'", false}};
    const std::string quoted = ShellQuoted(name);
    EXPECT_EQ(TokeniseCommandPieces(inside, FileNameForm::kSingleQuoted),
              (std::vector<std::string>{"'a", quoted.substr(1, quoted.size() - 2) + "'"}))
        << name;
  }
  // A word holding a file name is not cut; text alone still is.
  CommandPieces longer{{std::string(300, 'x') + " ", false}, {std::string(300, 'n'), true}};
  std::vector<std::string> words = TokeniseCommandPieces(longer, FileNameForm::kAsItIs);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].size(), 255u);
  EXPECT_EQ(words[1].size(), 300u);
}

// What /bin/sh makes of a command line: its arguments, NUL-terminated.
std::vector<std::string> ShellWords(const std::string& command) {
  // printf ends each argument with a NUL, which no argument can contain, so names holding blanks
  // or newlines come back whole.
  std::string script = "printf '%s\\0' " + command;
  // popen hands its string to a shell of its own; the quoting carries the script through that one
  // unchanged to the inner shell.
  FILE* pipe = popen(("/bin/sh -c " + ShellQuoted(script)).c_str(), "r");
  std::string out;
  if (pipe == nullptr) return {"popen failed"};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  std::vector<std::string> words;
  size_t at = 0;
  for (size_t end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
    words.push_back(out.substr(at, end - at));
  }
  return words;
}

TEST(CommandPiecesTest, TheShellSeesEachFileNameWholeInEveryQuotingState) {
  struct Case {
    const char* before;
    const char* after;
    std::string prefix, suffix;  // of the one word the shell makes
  } cases[] = {
      {"", "", "", ""},
      {"--in=", "", "--in=", ""},
      {"\"", "\"", "", ""},
      {"\"a b ", " c\"", "a b ", " c"},
      {"'", "'", "", ""},
      {"'a ", " b'", "a ", " b"},
      {"\\", "", "", ""},
      {"\"\\", "\"", "", ""},
      {"x'y'\"z\"", "", "xyz", ""},
  };
  for (const std::string& name : kHostileNames) {
    for (const Case& c : cases) {
      // The extra word end proves that quoting is closed again after the name, since an unbalanced
      // quote would swallow it.
      CommandPieces pieces{{c.before, false}, {name, true}, {std::string(c.after) + " end", false}};
      EXPECT_EQ(ShellWords(ShellCommandText(pieces)),
                (std::vector<std::string>{c.prefix + name + c.suffix, "end"}))
          << c.before << "[" << name << "]" << c.after;
    }
  }
  EXPECT_EQ(ShellWords("P1"), std::vector<std::string>{"P1"});  // the check itself can see words
}

}  // namespace
}  // namespace pv
