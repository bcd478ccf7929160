// A text of at most 255 bytes that takes only the room its bytes need.
//
// It behaves like Str (every assignment or append that would be longer is
// cut at 255 bytes without notice) but takes 32 bytes, plus a block of its
// own length for a text longer than 31 bytes, instead of a fixed 256-byte
// block. Records that a message can make by
// the million, such as the address entries of a header folded over many
// lines, use it so that their memory follows the size of the text they came
// from.
#pragma once

#include <cstdint>
#include <cstring>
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
  CompactStr(const std::string& text) { assign(std::string_view(text)); }  // NOLINT
  CompactStr(const CompactStr& other) { assign(other.view()); }
  CompactStr(CompactStr&& other) noexcept { take(other); }
  ~CompactStr() { release(); }

  CompactStr& operator=(const CompactStr& other) { assign(other.view()); return *this; }
  CompactStr& operator=(CompactStr&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  CompactStr& operator=(std::string_view text) { assign(text); return *this; }
  CompactStr& operator=(const char* text) { assign(std::string_view(text)); return *this; }
  CompactStr& operator=(const Str& text) { assign(text.view()); return *this; }
  CompactStr& operator=(const std::string& text) { assign(std::string_view(text)); return *this; }

  CompactStr& operator+=(std::string_view text) {
    char joined[kCapacity];
    size_t n = size_;
    std::memcpy(joined, bytes(), n);
    size_t more = text.size() < kCapacity - n ? text.size() : kCapacity - n;
    if (more != 0) std::memcpy(joined + n, text.data(), more);
    assign(std::string_view(joined, n + more));
    return *this;
  }
  CompactStr& operator+=(const char* text) { return *this += std::string_view(text); }
  CompactStr& operator+=(const Str& text) { return *this += text.view(); }
  CompactStr& operator+=(const std::string& text) { return *this += std::string_view(text); }
  CompactStr& operator+=(const CompactStr& text) { return *this += text.view(); }
  CompactStr& operator+=(char c) { return *this += std::string_view(&c, 1); }

  size_t size() const { return size_; }
  size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return bytes(); }
  char operator[](size_t i) const { return bytes()[i]; }
  char back() const { return bytes()[size_ - 1]; }
  std::string_view view() const { return std::string_view(bytes(), size_); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  void clear() { release(); }

  bool operator==(const CompactStr& other) const { return view() == other.view(); }
  bool operator==(const Str& other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }
  bool operator==(const char* other) const { return view() == std::string_view(other); }

 private:
  // Texts up to kInline bytes are held in the object itself; a longer one
  // in a block of its own length, whose address the object then holds.
  static constexpr size_t kInline = 31;

  bool on_heap() const { return size_ > kInline; }
  char* heap() const {
    char* p;
    std::memcpy(&p, storage_, sizeof p);
    return p;
  }
  const char* bytes() const { return on_heap() ? heap() : storage_; }

  // text may lie inside this object's own bytes.
  void assign(std::string_view text) {
    size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    if (n > kInline) {
      char* p = new char[n];
      std::memcpy(p, text.data(), n);
      release();
      std::memcpy(storage_, &p, sizeof p);
    } else {
      char copy[kInline];
      if (n != 0) std::memcpy(copy, text.data(), n);
      release();
      if (n != 0) std::memcpy(storage_, copy, n);
    }
    size_ = static_cast<uint8_t>(n);
  }
  void release() {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }
  void take(CompactStr& other) {
    std::memcpy(storage_, other.storage_, other.on_heap() ? sizeof(char*) : other.size_);
    size_ = other.size_;
    other.size_ = 0;
  }

  char storage_[kInline];
  uint8_t size_ = 0;
};

}  // namespace pv
