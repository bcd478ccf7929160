// The regular expressions of HEADER and BODY conditions: PCRE2 in UTF mode
// (Unicode properties for \w, \d, \b and letter case), case-insensitive
// unless the pattern says otherwise with (?-i). A pattern is compiled once
// (and JIT-compiled where the machine allows it) and then matched as often
// as needed.
//
// Every match is bounded by a match limit and a depth limit (and the JIT by
// a stack of fixed size): a hostile pattern and text that would take long
// reach a limit, and the match reports that instead of an answer. The text
// matched may hold invalid UTF-8 (a message's bytes in an unknown code
// page): invalid sequences never match any part of a pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pv {

class RegexMatcher {
 public:
  enum class Result { kNoMatch, kMatch, kLimit };

  // The most steps one match may take (the PCRE2 match limit).
  static constexpr uint32_t kMatchLimit = 1000000;

  static constexpr uint32_t kJitAfter = 16;

  // The compiled pattern; null with `error` ("<what PCRE2 says> at position
  // <n>", n counted in bytes from 0) when it does not compile.
  static std::unique_ptr<RegexMatcher> Compile(std::string_view pattern, std::string& error, bool jit_now = false);

  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // Whether the pattern matches somewhere in text; on kMatch, `matched` (when
  // given) receives the bytes the match covered.
  Result Match(std::string_view text, std::string* matched = nullptr) const;

 private:
  RegexMatcher() = default;
  void CompileJit() const;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace pv
