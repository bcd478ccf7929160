// Bounded text and the small conversions shared by every floor.
//
// Str holds at most 255 bytes. Every assignment, append or construction that
// would make it longer cuts the text at 255 bytes without notice, so the limit
// is enforced here and never by hand at the call sites. Letter-case changes and
// case-insensitive comparisons touch the ASCII letters a to z only; trimming
// removes leading and trailing bytes with codes up to 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pv {

class Str {
 public:
  static constexpr size_t kCapacity = 255;

  Str() = default;
  Str(std::string_view text) { assign(text); }                  // NOLINT: cuts at 255
  Str(const char* text) { assign(std::string_view(text)); }     // NOLINT
  Str(const std::string& text) { assign(std::string_view(text)); }  // NOLINT

  Str& operator=(std::string_view text) { assign(text); return *this; }
  Str& operator=(const char* text) { assign(std::string_view(text)); return *this; }
  Str& operator=(const std::string& text) { assign(std::string_view(text)); return *this; }

  Str& operator+=(std::string_view text) {
    size_t n = text.size();
    if (n > kCapacity - len_) n = kCapacity - len_;
    if (n != 0) std::memmove(buf_ + len_, text.data(), n);
    len_ = static_cast<uint8_t>(len_ + n);
    return *this;
  }
  Str& operator+=(const Str& text) { return *this += text.view(); }
  Str& operator+=(const char* text) { return *this += std::string_view(text); }
  Str& operator+=(const std::string& text) { return *this += std::string_view(text); }
  Str& operator+=(char c) {
    if (len_ < kCapacity) buf_[len_++] = c;
    return *this;
  }

  size_t size() const { return len_; }
  size_t length() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == kCapacity; }
  const char* data() const { return buf_; }
  char* data() { return buf_; }
  char operator[](size_t i) const { return buf_[i]; }
  char& operator[](size_t i) { return buf_[i]; }
  char back() const { return buf_[len_ - 1]; }
  std::string_view view() const { return std::string_view(buf_, len_); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(buf_, len_); }

  void clear() { len_ = 0; }
  // Keeps the first n bytes (n larger than the length changes nothing).
  void truncate(size_t n) { if (n < len_) len_ = static_cast<uint8_t>(n); }
  void pop_back() { if (len_ > 0) --len_; }

  bool operator==(const Str& other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }
  bool operator==(const char* other) const { return view() == std::string_view(other); }

 private:
  void assign(std::string_view text) {
    size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    if (n != 0) std::memmove(buf_, text.data(), n);
    len_ = static_cast<uint8_t>(n);
  }

  uint8_t len_ = 0;
  char buf_[kCapacity];
};

inline Str operator+(Str left, std::string_view right) { left += right; return left; }
inline Str operator+(Str left, const Str& right) { left += right.view(); return left; }
inline Str operator+(Str left, const char* right) { left += right; return left; }
inline Str operator+(Str left, const std::string& right) { left += right; return left; }
inline Str operator+(Str left, char right) { left += right; return left; }

// ASCII-only letter case.
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string UpperCase(std::string_view text);
Str UpperStr(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Removes leading and trailing bytes with codes up to 32.
std::string_view TrimView(std::string_view text);
std::string_view TrimRightView(std::string_view text);

// A 32-bit signed integer as decimal digits, "-" before negative values.
Str IntToStr(int32_t value);
// The same for 64-bit byte counts.
Str Int64ToStr(int64_t value);
// The text unchanged when it is at least width long, else fill in front of it.
Str PadLeft(std::string_view text, size_t width, char fill);
// Upper-case hexadecimal digits: 4 for 16 bits, 8 for 32 bits, 16 for 64 bits.
Str Hex4(uint16_t value);
Str Hex8(uint32_t value);
Str Hex16(uint64_t value);
// Reads a whole number: trailing blanks removed, leading blanks allowed, an
// optional sign, then decimal digits or "$" and hexadecimal digits, nothing
// else. Returns false (result untouched) when the text is not such a number or
// does not fit in 32 bits.
bool StrToLong(std::string_view text, int32_t& result);

// The platform's path separator, which every composed path uses.
inline constexpr char kPathSeparator = '/';
// Appends the separator unless the path already ends with it; an empty path
// becomes the separator alone.
void AddBackslash(Str& path);
void AddBackslash(std::string& path);
// The directory part of a path: everything up to and including the last
// separator; empty when the path has none.
std::string_view DirectoryPart(std::string_view path);

// The text between double quotes, for messages that name a value.
std::string Quoted(std::string_view text);

}  // namespace pv
