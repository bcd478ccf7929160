// The regular expressions of HEADER and BODY conditions: PCRE2 in UTF mode
// (Unicode properties for \w, \d, \b and letter case), case-insensitive
// unless the pattern says otherwise with (?-i). A pattern is compiled once
// and then matched as often as needed; it is JIT-compiled at once when asked
// (a pattern that meets long texts), otherwise at its kJitAfter-th match or
// at its first text of kJitForLength bytes or more. A JIT compilation costs
// several plain ones, which a pattern matched once per message against a
// short field never wins back; but the interpreter reads the whole text once
// per match to find its invalid UTF-8 before matching, while the JIT's code
// only reads as far as the match needs.
//
// A pattern that is a plain text (letters, digits, blanks and punctuation
// that means nothing in a pattern, metacharacters escaped with "\\", \xhh
// below 0x80, an optional "^" before it) is not handed to PCRE2 at first: it
// is looked for as it is, case-insensitively, in a text of ASCII characters,
// which finds what PCRE2 finds. Only a text beyond ASCII (where a caseless
// "k" also matches the Kelvin sign) makes such a pattern compiled, once, and
// matched by PCRE2. A plain text always compiles, so what is an error stays
// the same.
//
// Every match is bounded by a match limit and a depth limit (and the JIT by
// a stack of fixed size): a hostile pattern and text that would take long
// reach a limit, and the match reports that instead of an answer. The text
// matched may hold invalid UTF-8 (a message's bytes in an unknown code
// page): invalid sequences never match any part of a pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace pv {

// What the matches of many patterns share, so that a compiled pattern holds
// nothing but its code: the limits, the JIT stack and the one record of a
// match's results (with the backtracking memory the matcher keeps in it). A
// run makes one and matches every pattern with it; a space serves one match
// at a time (one thread).
class RegexMatchSpace {
 public:
  RegexMatchSpace();
  ~RegexMatchSpace();
  RegexMatchSpace(const RegexMatchSpace&) = delete;
  RegexMatchSpace& operator=(const RegexMatchSpace&) = delete;

 private:
  friend class RegexMatcher;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class RegexMatcher {
 public:
  enum class Result { kNoMatch, kMatch, kLimit };

  // The most steps one match may take (the PCRE2 match limit).
  static constexpr uint32_t kMatchLimit = 1000000;

  // The match at which a pattern not JIT-compiled at once is.
  static constexpr uint32_t kJitAfter = 16;
  static constexpr size_t kJitForLength = 8 * 1024;

  // No pattern: matches nothing (kNoMatch) until Compile succeeds.
  RegexMatcher() = default;
  ~RegexMatcher();
  RegexMatcher(RegexMatcher&& other) noexcept;
  RegexMatcher& operator=(RegexMatcher&& other) noexcept;
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // Compiles the pattern in place of the one held; false with `error`
  // ("<what PCRE2 says> at position <n>", n counted in bytes from 0) when it
  // does not compile, and then no pattern is held.
  bool Compile(std::string_view pattern, std::string& error, bool jit_now = false);
  bool compiled() const { return code_ != nullptr || plain_; }
  // The pattern is a plain text, matched without PCRE2 where the text allows.
  bool plain() const { return plain_; }

  // Whether the pattern matches somewhere in text; on kMatch, `matched` (when
  // given) receives the part of `text` the match covered. kLimit also when
  // the space could not get the memory a match needs.
  Result Match(RegexMatchSpace& space, std::string_view text, std::string_view* matched = nullptr) const;

 private:
  void CompileJit() const;
  bool CompilePlain() const;
  std::optional<Result> MatchPlain(std::string_view text, std::string_view* matched) const;
  void Free();

  mutable pcre2_real_code_8* code_ = nullptr;
  // A plain text: the text it stands for, lower-cased, anchored by "^";
  // when a text needs PCRE2, a pattern of that text is compiled.
  bool plain_ = false;
  bool plain_anchored_ = false;
  bool jit_now_ = false;
  std::string plain_text_;
  mutable uint32_t matches_ = 0;
  mutable bool jit_tried_ = false;
  mutable bool jit_ready_ = false;  // JIT-compiled
};

}  // namespace pv
