// A text of at most 255 bytes that takes only the room its bytes need.
//
// It behaves like Str (every assignment or append that would be longer is
// cut at 255 bytes without notice) but holds its bytes at their own length
// instead of in a fixed 256-byte block. Records that a message can make by
// the million, such as the address entries of a header folded over many
// lines, use it so that their memory follows the size of the text they came
// from.
#pragma once

#include <string>
#include <string_view>

#include "frame/text.h"

namespace pv {

class CompactStr {
 public:
  static constexpr size_t kCapacity = Str::kCapacity;

  CompactStr() = default;
  CompactStr(std::string_view text) { assign(text); }           // NOLINT: cuts at 255
  CompactStr(const char* text) { assign(std::string_view(text)); }  // NOLINT
  CompactStr(const Str& text) { assign(text.view()); }          // NOLINT

  CompactStr& operator=(std::string_view text) { assign(text); return *this; }
  CompactStr& operator=(const char* text) { assign(std::string_view(text)); return *this; }
  CompactStr& operator=(const Str& text) { assign(text.view()); return *this; }
  CompactStr& operator=(const std::string& text) { assign(std::string_view(text)); return *this; }

  CompactStr& operator+=(std::string_view text) {
    text_.append(text.substr(0, kCapacity - text_.size()));
    return *this;
  }
  CompactStr& operator+=(const char* text) { return *this += std::string_view(text); }
  CompactStr& operator+=(const Str& text) { return *this += text.view(); }
  CompactStr& operator+=(const std::string& text) { return *this += std::string_view(text); }
  CompactStr& operator+=(const CompactStr& text) { return *this += text.view(); }
  CompactStr& operator+=(char c) {
    if (text_.size() < kCapacity) text_.push_back(c);
    return *this;
  }

  size_t size() const { return text_.size(); }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const char* data() const { return text_.data(); }
  char operator[](size_t i) const { return text_[i]; }
  char back() const { return text_.back(); }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  std::string str() const { return text_; }
  void clear() { text_.clear(); }

  bool operator==(const CompactStr& other) const { return text_ == other.text_; }
  bool operator==(const Str& other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }
  bool operator==(const char* other) const { return view() == std::string_view(other); }

 private:
  void assign(std::string_view text) { text_.assign(text.substr(0, kCapacity)); }

  std::string text_;
};

}  // namespace pv
