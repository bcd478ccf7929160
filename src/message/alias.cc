#include "message/alias.h"

#include <string>
#include <string_view>

namespace pv {

namespace {

// Whether a group word stands for the address: a domain word ("@...") is
// compared with the address from its first "@" on, any other word with the
// whole address, both without regard to letter case.
bool WordMatches(std::string_view address, std::string_view word) {
  if (!word.empty() && word[0] == '@') {
    size_t at = address.find('@');
    return at != std::string_view::npos && EqualsNoCase(address.substr(at), word);
  }
  return EqualsNoCase(address, word);
}

// Replaces the entry's address from the first group word that matches it.
bool AliasEntry(const AliasGroups& groups, AddressEntry& entry) {
  for (const AliasGroup& group : groups) {
    for (size_t w = 0; w < group.size(); ++w) {
      const std::string& word = group[w];
      if (!WordMatches(entry.address, word)) continue;
      if (w == 0) return false;
      const std::string& canonical = group[0];
      if (word[0] == '@') {
        Str local(entry.address.view().substr(0, entry.address.view().find('@')));
        entry.address = local + std::string_view(canonical);
      } else {
        entry.address = canonical;
      }
      entry.aliased = true;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ApplyAliases(const AliasGroups& groups, AddressList& addresses) {
  bool changed = false;
  for (AddressEntry& entry : addresses) {
    if (!entry.aliased && AliasEntry(groups, entry)) changed = true;
  }
  return changed;
}

}  // namespace pv
