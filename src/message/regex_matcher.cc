#include "message/regex_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace pv {

namespace {

// The JIT's stack: enough for any pattern of a 255-character line, and a
// bound for the hostile ones.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMost = 1024 * 1024;
// The depth of backtracking the interpreter may reach (in KiB of its heap).
constexpr uint32_t kHeapLimitKib = 64 * 1024;

constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the pattern stands for a plain text that PCRE2 matches as it is:
// then `text` is that text lower-cased and `anchored` tells a leading "^".
// Everything else (a metacharacter, an escape of a letter or digit but
// \xhh, a byte beyond ASCII, a control character) is left to PCRE2.
// What a byte of a pattern is to PlainText: 0 no part of a plain text (a
// metacharacter, a control byte, a byte beyond ASCII), 1 itself, 2 "\\".
constexpr auto kPatternBytes = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0x20; c <= 0x7E; ++c) kinds[c] = 1;
  for (const char c : std::string_view("^$.[]|()?*+{}#")) kinds[static_cast<unsigned char>(c)] = 0;
  kinds['\\'] = 2;
  return kinds;
}();

bool PlainText(std::string_view pattern, std::string& text, bool& anchored) {
  anchored = !pattern.empty() && pattern[0] == '^';
  text.resize(pattern.size());
  size_t n = 0;
  for (size_t i = anchored ? 1 : 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    const uint8_t kind = kPatternBytes[static_cast<unsigned char>(c)];
    if (kind == 0) return false;
    if (kind == 2) {
      if (++i == pattern.size()) return false;
      c = pattern[i];
      if (c == 'x') {
        // Exactly two hex digits: PCRE2 reads at most two.
        if (i + 2 >= pattern.size()) return false;
        const int high = HexDigit(pattern[i + 1]);
        const int low = HexDigit(pattern[i + 2]);
        if (high < 0 || low < 0 || high * 16 + low == 0 || high * 16 + low >= 0x80) return false;
        c = static_cast<char>(high * 16 + low);
        i += 2;
      } else if (c < 0x21 || c > 0x7E || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                 (c >= 'a' && c <= 'z')) {
        return false;
      }
    }
    text[n++] = LowerAscii(c);
  }
  text.resize(n);
  return true;
}

// The length of the text's first part that holds ASCII characters only.
size_t AsciiPart(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Whether `text` holds `lower` (lower-cased ASCII) at its start, ignoring
// ASCII case.
bool SameAscii(const char* text, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

struct RegexMatchSpace::Parts {
  // One pair of offsets: the whole match. A pattern with groups still
  // matches into it (PCRE2 then reports the record as too small, which is
  // still a match, with the first pair set).
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = nullptr;  // made for the first JIT-compiled pattern
  bool stack_tried = false;
  Parts() {
    if (context == nullptr) return;
    pcre2_set_match_limit(context, RegexMatcher::kMatchLimit);
    pcre2_set_depth_limit(context, RegexMatcher::kMatchLimit);
    pcre2_set_heap_limit(context, kHeapLimitKib);
  }
  ~Parts() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
    if (context != nullptr) pcre2_match_context_free(context);
    if (data != nullptr) pcre2_match_data_free(data);
  }
};

RegexMatchSpace::RegexMatchSpace() : parts_(std::make_unique<Parts>()) {}
RegexMatchSpace::~RegexMatchSpace() = default;

bool RegexMatcher::Compile(std::string_view pattern, std::string& error, bool jit_now) {
  Free();
  if (PlainText(pattern, plain_text_, plain_anchored_)) {
    plain_ = true;
    jit_now_ = jit_now;
    return true;
  }
  plain_text_.clear();
  int code = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions, &code,
                        &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof(message));
    error = reinterpret_cast<const char*>(message);
    error += " at position " + std::to_string(offset);
    return false;
  }
  if (jit_now) CompileJit();
  return true;
}

void RegexMatcher::CompileJit() const {
  jit_tried_ = true;
  // Without JIT support (or memory for it) the pattern is matched as it is.
  jit_ready_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

// The plain text as a pattern of PCRE2: its letters and digits as they are,
// every other character as \xhh (two digits, as many as PCRE2 reads). Case
// does not matter: the pattern is caseless.
bool RegexMatcher::CompilePlain() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string pattern = plain_anchored_ ? "^" : "";
  for (const char c : plain_text_) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      pattern += c;
    } else {
      pattern += "\\x";
      pattern += kHex[static_cast<unsigned char>(c) >> 4];
      pattern += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  int code = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions, &code,
                        &offset, nullptr);
  if (code_ != nullptr && jit_now_) CompileJit();
  return code_ != nullptr;
}

void RegexMatcher::Free() {
  if (code_ != nullptr) pcre2_code_free(code_);
  code_ = nullptr;
  matches_ = 0;
  jit_tried_ = false;
  jit_ready_ = false;
  plain_ = false;
  plain_anchored_ = false;
  jit_now_ = false;
  plain_text_.clear();
}

RegexMatcher::~RegexMatcher() { Free(); }

RegexMatcher::RegexMatcher(RegexMatcher&& other) noexcept { *this = std::move(other); }

RegexMatcher& RegexMatcher::operator=(RegexMatcher&& other) noexcept {
  if (this != &other) {
    Free();
    code_ = other.code_;
    matches_ = other.matches_;
    jit_tried_ = other.jit_tried_;
    jit_ready_ = other.jit_ready_;
    plain_ = other.plain_;
    plain_anchored_ = other.plain_anchored_;
    jit_now_ = other.jit_now_;
    plain_text_ = std::move(other.plain_text_);
    other.code_ = nullptr;
    other.Free();
  }
  return *this;
}

// Nothing when PCRE2 must decide: a character beyond ASCII may be where the
// text is compared, or the text is so long that PCRE2's tries at every
// position could reach the match limit.
std::optional<RegexMatcher::Result> RegexMatcher::MatchPlain(std::string_view text, std::string_view* matched) const {
  const std::string_view lower = plain_text_;
  const size_t n = lower.size();
  if (plain_anchored_) {
    for (size_t i = 0; i < n && i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
      if (LowerAscii(text[i]) != lower[i]) return Result::kNoMatch;
    }
    if (text.size() < n) return Result::kNoMatch;
    if (matched != nullptr) *matched = text.substr(0, n);
    return Result::kMatch;
  }
  if (text.size() >= kMatchLimit / 2) return std::nullopt;
  // The leftmost place in the ASCII part; a match of PCRE2 further left
  // would have to hold a character beyond it.
  const size_t ascii = AsciiPart(text);
  if (n == 0) {
    if (matched != nullptr) *matched = text.substr(0, 0);
    return Result::kMatch;
  }
  if (n > ascii) return ascii == text.size() ? Result::kNoMatch : std::optional<Result>();
  // The first byte in either case, found with memchr; each case's next
  // place is looked up again only once the search has passed it.
  const char first = lower[0];
  const char other = UpperAscii(first);
  const size_t last = ascii - n;  // the last place a match may begin
  auto next_of = [&](char c, size_t from) {
    const void* at = std::memchr(text.data() + from, c, last + 1 - from);
    return at == nullptr ? SIZE_MAX : static_cast<size_t>(static_cast<const char*>(at) - text.data());
  };
  size_t next_first = next_of(first, 0);
  size_t next_other = other == first ? SIZE_MAX : next_of(other, 0);
  for (;;) {
    const size_t at = next_first < next_other ? next_first : next_other;
    if (at == SIZE_MAX) break;
    if (SameAscii(text.data() + at + 1, lower.substr(1))) {
      if (matched != nullptr) *matched = text.substr(at, n);
      return Result::kMatch;
    }
    if (at == last) break;
    if (next_first == at) next_first = next_of(first, at + 1);
    if (next_other == at) next_other = next_of(other, at + 1);
  }
  return ascii == text.size() ? Result::kNoMatch : std::optional<Result>();
}

RegexMatcher::Result RegexMatcher::Match(RegexMatchSpace& space, std::string_view text,
                                         std::string_view* matched) const {
  if (plain_) {
    if (const std::optional<Result> plain = MatchPlain(text, matched)) return *plain;
    if (code_ == nullptr && !CompilePlain()) return Result::kLimit;  // no memory: a plain text always compiles
  }
  if (code_ == nullptr) return Result::kNoMatch;
  RegexMatchSpace::Parts& shared = *space.parts_;
  if (shared.data == nullptr || shared.context == nullptr) return Result::kLimit;
  if (!jit_tried_ && (++matches_ >= kJitAfter || text.size() >= kJitForLength)) CompileJit();
  if (jit_ready_ && !shared.stack_tried) {
    // Without a stack of its own the JIT runs on a small one on the machine
    // stack: still bounded, only sooner.
    shared.stack_tried = true;
    shared.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMost, nullptr);
    if (shared.stack != nullptr) pcre2_jit_stack_assign(shared.context, nullptr, shared.stack);
  }
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, shared.data,
                             shared.context);
  if (rc >= 0) {
    if (matched != nullptr) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(shared.data);
      if (ovector[0] <= ovector[1] && ovector[1] <= text.size()) {
        *matched = text.substr(ovector[0], ovector[1] - ovector[0]);
      } else {
        *matched = {};  // \K can put the start after the end
      }
    }
    return Result::kMatch;
  }
  if (rc == PCRE2_ERROR_NOMATCH) return Result::kNoMatch;
  // The match limit, the depth or heap limit, the JIT stack, or no memory:
  // the match was not finished.
  return Result::kLimit;
}

}  // namespace pv
