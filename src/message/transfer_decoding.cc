/*
 * Turns base64 or quoted-printable text into bytes in one pass, without reporting errors. The
 * decoders look characters up through helpers that return -1 for one outside the alphabet, and
 * append to out as they go.
 */
#include "message/transfer_decoding.h"

#include <cstdint>

namespace pv {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void AppendBase64Decoded(std::string_view text, std::string& out) {
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = Base64Value(c);
    if (value < 0) continue;
    // Older bits may shift out at the top, since only the low count bits are still needed. "TQ"
    // gives 19 and 16: 1232 shifted right by 4 is 77, "M", and the 4 bits left over are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
}

void AppendQuotedPrintableDecoded(std::string_view text, bool underscores, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && underscores) {
      out += ' ';
      continue;
    }
    if (c != '=') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += c;
      continue;
    }
    // A soft line break: "=", maybe blanks, then the end of the line.
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') {
      i = j;
      continue;
    }
    // Text that ends after "=" and blanks counts as a soft break too, but in an encoded word that
    // "=" stays.
    if (j == text.size() && !underscores) {
      i = j;
      continue;
    }
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    // Only the "=" is kept here; what follows it is decoded on the next turns.
    out += c;
  }
}

}  // namespace pv
