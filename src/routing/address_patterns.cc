/*
 * Does the one-time work on patterns: the constructor stores the offsets and wildcard flags that
 * matching reads later, and PatternsOf runs it over a whole list.
 */
#include "routing/address_patterns.h"

namespace pv {

AddressPattern::AddressPattern(std::string_view upper) : text(upper) {
  const size_t at = text.find('@');
  // "JOE@LOCALS" gives 3 and 4; without an "@" both stay 0, so local() is empty and domain() is
  // the whole text.
  if (at != std::string::npos) {
    local_size_ = static_cast<uint32_t>(at);
    domain_start_ = static_cast<uint32_t>(at + 1);
  }
  locals = domain() == "LOCALS";
  local_wild = local().find('*') != std::string_view::npos;
  domain_wild = domain().find('*') != std::string_view::npos;
}

std::string PatternList::Text() const {
  std::string text;
  for (const PatternGroup* group : groups_) {
    for (const AddressPattern& pattern : *group) {
      if (!text.empty()) text += ' ';
      text += pattern.text;
    }
  }
  return text;
}

PatternGroup PatternsOf(const TextList& upper_patterns) {
  PatternGroup group;
  group.reserve(upper_patterns.size());
  for (const std::string& pattern : upper_patterns) group.emplace_back(pattern);
  return group;
}

}  // namespace pv
