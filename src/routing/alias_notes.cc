/*
 * Copies the addresses before aliasing and pairs them with the results, building a list in ctx
 * that AliasOrigin later searches by the new address.
 */
#include "routing/alias_notes.h"

#include <string>
#include <vector>

#include "message/alias.h"
#include "routing/deliveries.h"

namespace pv {

bool ApplyAliasesNoted(const Run& run, MessageContext& ctx, const AliasGroups& groups,
                       AddressList& addresses) {
  if (groups.empty() || !ctx.deliveries.NotesAliases(run)) return ApplyAliases(groups, addresses);
  std::vector<std::string> before;
  before.reserve(addresses.size());
  for (const AddressEntry& entry : addresses) {
    // An entry aliased earlier gets an empty placeholder, which keeps the indexes aligned and
    // stops it being noted again below.
    before.emplace_back(entry.aliased ? std::string() : std::string(entry.address.view()));
  }
  const bool changed = ApplyAliases(groups, addresses);
  size_t i = 0;
  for (const AddressEntry& entry : addresses) {
    if (entry.aliased && !before[i].empty()) {
      ctx.alias_origins.emplace_back(std::string(entry.address.view()), std::move(before[i]));
    }
    ++i;
  }
  return changed;
}

std::string_view AliasOrigin(const MessageContext& ctx, const AddressEntry& entry) {
  if (!entry.aliased) return {};
  // Searched newest first, so when two originals became the same address, the later one is
  // returned.
  for (auto it = ctx.alias_origins.rbegin(); it != ctx.alias_origins.rend(); ++it) {
    if (it->first == entry.address.view()) return it->second;
  }
  return {};
}

}  // namespace pv
