// Alias replacements remembered beside the addresses they changed, so that a
// delivery can name the recipient as the message gave it.
#pragma once

#include <string_view>

#include "frame/lists.h"
#include "message/address.h"
#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

// ApplyAliases on the addresses; when the run's back end notes aliases, every
// replaced address is added to ctx.alias_origins beside its original. Returns
// what ApplyAliases returns.
bool ApplyAliasesNoted(const Run& run, MessageContext& ctx, const AliasGroups& groups,
                       AddressList& addresses);

// The address an entry had before an alias replaced it (the latest noted
// replacement that gave its address); empty when it was not aliased or no
// replacement was noted.
std::string_view AliasOrigin(const MessageContext& ctx, const AddressEntry& entry);

}  // namespace pv
