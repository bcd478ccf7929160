// Alias substitution over an address list.
//
// In each group the first word is the canonical name and the others are its
// aliases; a word beginning with "@" is a domain. An entry whose whole address
// equals an alias (any letter case) becomes the canonical name as written; an
// entry whose "@" + domain equals a domain alias keeps its local part and gets
// the canonical name appended. The first word that matches, in group order and
// word order, decides: a match on the canonical name itself leaves the entry
// as it is. A replaced entry is marked aliased and never looked at again, so
// aliases do not chain. Display texts and forms are kept.
#pragma once

#include "frame/lists.h"
#include "message/address.h"

namespace pv {

// True when at least one address was replaced.
bool ApplyAliases(const AliasGroups& groups, AddressList& addresses);

}  // namespace pv
