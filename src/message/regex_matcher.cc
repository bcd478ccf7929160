#include "message/regex_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace pv {

namespace {

// The JIT's stack: enough for any pattern of a 255-character line, and a
// bound for the hostile ones.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMost = 1024 * 1024;
// The depth of backtracking the interpreter may reach (in KiB of its heap).
constexpr uint32_t kHeapLimitKib = 64 * 1024;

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
  int code = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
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

void RegexMatcher::Free() {
  if (code_ != nullptr) pcre2_code_free(code_);
  code_ = nullptr;
  matches_ = 0;
  jit_tried_ = false;
  jit_ready_ = false;
}

RegexMatcher::~RegexMatcher() { Free(); }

RegexMatcher::RegexMatcher(RegexMatcher&& other) noexcept
    : code_(other.code_), matches_(other.matches_), jit_tried_(other.jit_tried_), jit_ready_(other.jit_ready_) {
  other.code_ = nullptr;
}

RegexMatcher& RegexMatcher::operator=(RegexMatcher&& other) noexcept {
  if (this != &other) {
    Free();
    code_ = other.code_;
    matches_ = other.matches_;
    jit_tried_ = other.jit_tried_;
    jit_ready_ = other.jit_ready_;
    other.code_ = nullptr;
  }
  return *this;
}

RegexMatcher::Result RegexMatcher::Match(RegexMatchSpace& space, std::string_view text,
                                         std::string_view* matched) const {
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
