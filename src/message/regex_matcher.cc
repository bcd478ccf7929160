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

struct RegexMatcher::Parts {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  uint32_t matches = 0;
  bool jit_tried = false;
  ~Parts() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
    if (context != nullptr) pcre2_match_context_free(context);
    if (data != nullptr) pcre2_match_data_free(data);
    if (code != nullptr) pcre2_code_free(code);
  }
};

std::unique_ptr<RegexMatcher> RegexMatcher::Compile(std::string_view pattern, std::string& error, bool jit_now) {
  auto parts = std::make_unique<Parts>();
  int code = 0;
  PCRE2_SIZE offset = 0;
  parts->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                              nullptr);
  if (parts->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof(message));
    error = reinterpret_cast<const char*>(message);
    error += " at position " + std::to_string(offset);
    return nullptr;
  }
  parts->data = pcre2_match_data_create_from_pattern(parts->code, nullptr);
  parts->context = pcre2_match_context_create(nullptr);
  if (parts->data == nullptr || parts->context == nullptr) {
    error = "no memory for the pattern";
    return nullptr;
  }
  pcre2_set_match_limit(parts->context, kMatchLimit);
  pcre2_set_depth_limit(parts->context, kMatchLimit);
  pcre2_set_heap_limit(parts->context, kHeapLimitKib);
  std::unique_ptr<RegexMatcher> matcher(new RegexMatcher());
  matcher->parts_ = std::move(parts);
  if (jit_now) matcher->CompileJit();
  return matcher;
}

void RegexMatcher::CompileJit() const {
  Parts& parts = *parts_;
  parts.jit_tried = true;
  // Without JIT support (or memory for it) the pattern is matched as it is.
  if (pcre2_jit_compile(parts.code, PCRE2_JIT_COMPLETE) != 0) return;
  parts.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMost, nullptr);
  if (parts.stack != nullptr) pcre2_jit_stack_assign(parts.context, nullptr, parts.stack);
}

RegexMatcher::~RegexMatcher() = default;

RegexMatcher::Result RegexMatcher::Match(std::string_view text, std::string* matched) const {
  if (!parts_->jit_tried && ++parts_->matches >= kJitAfter) CompileJit();
  const int rc = pcre2_match(parts_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             parts_->data, parts_->context);
  if (rc >= 0) {
    if (matched != nullptr) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(parts_->data);
      if (ovector[0] <= ovector[1] && ovector[1] <= text.size()) {
        matched->assign(text.substr(ovector[0], ovector[1] - ovector[0]));
      } else {
        matched->clear();  // \K can put the start after the end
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
