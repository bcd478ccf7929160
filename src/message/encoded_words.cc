#include "message/encoded_words.h"

#include "message/transfer_decoding.h"
#include "message/utf8_text.h"

namespace pv {

namespace {

// An encoded word at the start of text: its length and its decoded bytes in
// UTF-8; 0 when text does not begin with one.
size_t EncodedWord(std::string_view text, std::string& decoded) {
  if (text.size() < 8 || text.substr(0, 2) != "=?") return 0;
  const size_t q1 = text.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') return 0;
  const char encoding = text[q1 + 1];
  const size_t end = text.find("?=", q1 + 3);
  if (end == std::string_view::npos) return 0;
  std::string_view charset = text.substr(2, q1 - 2);
  const size_t language = charset.find('*');  // RFC 2231: "charset*language"
  if (language != std::string_view::npos) charset = charset.substr(0, language);
  const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
  if (payload.find_first_of(" \t") != std::string_view::npos) return 0;
  std::string bytes;
  if (encoding == 'B' || encoding == 'b') {
    AppendBase64Decoded(payload, bytes);
  } else if (encoding == 'Q' || encoding == 'q') {
    AppendQuotedPrintableDecoded(payload, true, bytes);
  } else {
    return 0;
  }
  decoded.clear();
  AppendUtf8(TextCodeOfLabel(charset), bytes, decoded);
  return end + 2;
}

}  // namespace

std::string DecodeEncodedWords(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  size_t after_word = std::string_view::npos;  // where the blanks after the last encoded word begin in out
  std::string decoded;
  while (i < value.size()) {
    if (value[i] == '=' && i + 1 < value.size() && value[i + 1] == '?') {
      const size_t length = EncodedWord(value.substr(i), decoded);
      if (length != 0) {
        // Only blanks since the last encoded word: they go.
        if (after_word != std::string_view::npos) out.resize(after_word);
        out += decoded;
        i += length;
        after_word = out.size();
        continue;
      }
    }
    const char c = value[i++];
    out += c;
    if (c != ' ' && c != '\t') after_word = std::string_view::npos;
  }
  return out;
}

}  // namespace pv
