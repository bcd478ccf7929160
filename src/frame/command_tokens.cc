#include "frame/command_tokens.h"

#include "frame/text.h"

namespace pv {

namespace {

// The text with each "'" written "'\''": within single quotes, the quote is
// closed, an escaped quote stands for it, and the quote is opened again.
std::string QuotesEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ShellQuoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted += QuotesEscaped(text);
  quoted += '\'';
  return quoted;
}

std::vector<std::string> TokeniseCommandLine(std::string_view text) {
  return TokeniseCommandPieces({{std::string(text), false}}, FileNameForm::kAsItIs);
}

std::vector<std::string> TokeniseCommandPieces(const CommandPieces& pieces, FileNameForm form) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false;
  bool single_quoted = false;  // inside '...' of the text, for the interpreter
  bool holds_name = false;
  auto finish = [&] {
    if (!token.empty()) {
      if (!holds_name && token.size() > Str::kCapacity) token.resize(Str::kCapacity);
      tokens.push_back(std::move(token));
    }
    token.clear();
    holds_name = false;
  };
  for (const CommandPiece& piece : pieces) {
    if (piece.file_name) {
      if (form == FileNameForm::kAsItIs) {
        token += piece.text;
      } else {
        token += single_quoted ? QuotesEscaped(piece.text) : ShellQuoted(piece.text);
      }
      holds_name = true;
      continue;
    }
    for (char c : piece.text) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ' ' && !quoted) {
        finish();
      } else {
        token += c;
        if (c == '\'' && form == FileNameForm::kSingleQuoted) single_quoted = !single_quoted;
      }
    }
  }
  finish();
  return tokens;
}

std::string ShellCommandText(const CommandPieces& pieces) {
  enum class Quote { kNone, kSingle, kDouble } state = Quote::kNone;
  bool escaped = false;  // a backslash acts on the next character
  std::string command;
  for (const CommandPiece& piece : pieces) {
    if (piece.file_name) {
      // A pending backslash would act on the opening quote: a backslash and
      // a newline are a line continuation, which the shell removes.
      if (escaped) command += '\n';
      escaped = false;
      switch (state) {
        case Quote::kNone: command += ShellQuoted(piece.text); break;
        case Quote::kSingle: command += QuotesEscaped(piece.text); break;
        case Quote::kDouble:
          command += '"';
          command += ShellQuoted(piece.text);
          command += '"';
          break;
      }
      continue;
    }
    for (char c : piece.text) {
      command += c;
      if (escaped) {
        escaped = false;
      } else if (state == Quote::kSingle) {
        if (c == '\'') state = Quote::kNone;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        state = state == Quote::kDouble ? Quote::kNone : Quote::kDouble;
      } else if (c == '\'' && state == Quote::kNone) {
        state = Quote::kSingle;
      }
    }
  }
  return command;
}

}  // namespace pv
