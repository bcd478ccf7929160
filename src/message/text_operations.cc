/*
 * Takes words off a line, joins pieces into one value and fills in placeholders, changing the
 * caller's Str and lists directly. No state is kept between calls.
 */
#include "message/text_operations.h"

namespace pv {

bool NextWord(Str& text, Str& word) {
  if (text.empty()) return false;
  std::string_view rest = text.view();
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) {
    word = rest;
    text.clear();
  } else {
    word = rest.substr(0, blank);
    text = rest.substr(blank + 1);  // Str moves overlapping bytes safely
  }
  return true;
}

void JoinPieces(Str& value, TextList& pieces, size_t total) {
  value.clear();
  if (total != 0) {
    for (const std::string& piece : pieces) {
      if (value.full()) break;
      value += std::string_view(piece);
    }
  }
  pieces.Clear();
}

namespace {

// Whether placeholder stands at position at of text, compared with text
// upper-cased.
bool OccursAt(std::string_view text, size_t at, std::string_view placeholder) {
  // The subtraction is unsigned, so at must not lie beyond the end of text; the loop condition in
  // ReplaceAll ensures that.
  if (placeholder.size() > text.size() - at) return false;
  for (size_t i = 0; i < placeholder.size(); ++i) {
    if (UpperChar(text[at + i]) != placeholder[i]) return false;
  }
  return true;
}

}  // namespace

void ReplaceAll(Str& text, std::string_view placeholder, std::string_view replacement) {
  if (placeholder.empty()) return;
  size_t at = 0;
  while (at < text.size()) {
    if (!OccursAt(text.view(), at, placeholder)) {
      ++at;
      continue;
    }
    // Built apart because both halves are views into text, which must stay unchanged until the
    // tail is copied.
    Str result(text.view().substr(0, at));
    result += replacement;
    result += text.view().substr(at + placeholder.size());
    text = result;
    // When the result was cut, at can pass the end of text, which ends the loop.
    at += replacement.size();
  }
}

}  // namespace pv
