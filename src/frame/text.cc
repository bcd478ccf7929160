/*
 * Converts, trims and joins short texts without regard to locale: letter case goes through
 * UpperChar, and numbers are written and read digit by digit. Functions returning std::string_view
 * hand back a part of the caller's bytes, so the result lasts only as long as those do, while the
 * others that return text build a new Str or std::string. IntToStr widens into Int64ToStr, and the
 * three Hex functions share HexDigits.
 */
#include "frame/text.h"

namespace pv {

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

Str UpperStr(std::string_view text) {
  Str out(text);
  for (size_t i = 0; i < out.size(); ++i) out[i] = UpperChar(out[i]);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  }
  return true;
}

std::string_view TrimView(std::string_view text) {
  // The casts below matter where char is signed: bytes from 128 up would be negative there and be
  // trimmed as blanks. Text of blanks alone gives an empty view.
  size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 32) ++start;
  size_t end = text.size();
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(start, end - start);
}

std::string_view TrimRightView(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(0, end);
}

Str Int64ToStr(int64_t value) {
  char digits[24];
  size_t n = 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart in its own type.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  Str out;
  if (value < 0) out += '-';
  while (n > 0) out += digits[--n];
  return out;
}

Str IntToStr(int32_t value) { return Int64ToStr(value); }

Str PadLeft(std::string_view text, size_t width, char fill) {
  if (text.size() >= width) return Str(text);
  Str out;
  for (size_t i = text.size(); i < width; ++i) out += fill;
  out += text;
  return out;
}

namespace {
Str HexDigits(uint64_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  Str out;
  // Takes the highest digit first: 4 digits mean shifts of 12, 8, 4 and 0, so leading zeros are
  // kept.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  return out;
}
}  // namespace

Str Hex4(uint16_t value) { return HexDigits(value, 4); }
Str Hex8(uint32_t value) { return HexDigits(value, 8); }
Str Hex16(uint64_t value) { return HexDigits(value, 16); }

bool StrToLong(std::string_view text, int32_t& result) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  size_t i = 0;
  while (i < end && text[i] == ' ') ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // The sign comes before the "$": "-$10" reads as -16, while "$-10" is refused.
  if (i < end && text[i] == '$') {
    hex = true;
    ++i;
  }
  // Refuses empty text, a lone sign and a lone "$".
  if (i >= end) return false;
  int64_t value = 0;
  for (; i < end; ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + digit;
    // Checked after each digit, so value cannot overflow 64 bits however long the text is; leading
    // zeros do no harm.
    if (value > 0xFFFFFFFFLL) return false;
  }
  if (hex) {
    // "$FFFFFFFF" reads as the 32-bit pattern, as a 32-bit reader would.
    int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(value));
    result = negative ? -bits : bits;
    return true;
  }
  if (negative) value = -value;
  // The loop lets decimals up to 4294967295 through, so the signed range is checked here:
  // 2147483648 is refused, -2147483648 accepted.
  if (value > INT32_MAX || value < INT32_MIN) return false;
  result = static_cast<int32_t>(value);
  return true;
}

void AddBackslash(Str& path) {
  if (path.empty() || path.back() != kPathSeparator) path += kPathSeparator;
}

void AddBackslash(std::string& path) {
  if (path.empty() || path.back() != kPathSeparator) path += kPathSeparator;
}

std::string_view DirectoryPart(std::string_view path) {
  size_t slash = path.rfind(kPathSeparator);
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted.append(text);
  quoted += '"';
  return quoted;
}

}  // namespace pv
