#include "routing/address_patterns.h"

namespace pv {

AddressPattern::AddressPattern(std::string_view upper) : text(upper) {
  size_t at = upper.find('@');
  if (at == std::string_view::npos) {
    domain = text;
  } else {
    local = text.substr(0, at);
    domain = text.substr(at + 1);
  }
  locals = domain == "LOCALS";
  local_wild = local.find('*') != std::string::npos;
  domain_wild = domain.find('*') != std::string::npos;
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
