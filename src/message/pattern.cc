/*
 * Tests a text by whole, suffix or prefix comparison, chosen by where the pattern's "*" stands,
 * and cuts an address in two.
 */
#include "message/pattern.h"

namespace pv {

bool MatchPattern(std::string_view pattern, std::string_view text) {
  if (pattern.find('*') == std::string_view::npos) return pattern.empty() || pattern == text;
  if (pattern == "*") return true;
  // Tested before a trailing "*", so "*a*" matches texts ending in "a*".
  if (pattern.front() == '*') return text.ends_with(pattern.substr(1));
  if (pattern.back() == '*') return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return false;
}

bool SplitAtSign(std::string_view address, Str& local, Str& domain) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) {
    local.clear();
    domain = address;
    return false;
  }
  local = address.substr(0, at);
  domain = address.substr(at + 1);
  return true;
}

}  // namespace pv
