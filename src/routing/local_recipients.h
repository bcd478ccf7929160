// The POP3 action's names: local users, "ALL", "*", the postmaster words and
// "NULL". Names that are not local users are reported as unknown users.
//
// Two names reach a user without a USERS entry of their own:
//   - "*" for a recipient whose local part is a subaddress, "joe+lists" with
//     RECIPIENTDELIMITER = + (the first delimiter character that occurs
//     splits): delivered to joe; with DETAILFOLDER = YES into joe's existing
//     folder named like the detail (found whatever its letter case, in the
//     layouts with a directory per user), never a new one. An entry
//     "joe+lists" of its own comes first.
//   - a folder target "joe/Lists" of a user joe of USERS, whose folder part
//     holds plain names only (none empty, none beginning with ".").
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "settings/run.h"

namespace pv {

// Delivers to the mailbox a POP3 TARGET word names. `cut`: the word is the
// start of a longer one, cut with its line; a folder name then is a delivery
// error of the target (FolderNameError), never a mailbox.
void DeliverToLocalUsers(Run& run, MessageContext& ctx, RuleState& state, std::string_view name, bool cut = false);

// The mailbox of a folder target "user/Folder" whose user is among USERS,
// the user spelt as the entry spells it; empty when the name is no such
// target.
std::string FolderOfKnownUser(const Settings& settings, std::string_view name);

// Whether TARGET = * of a POP3 rule finds a mailbox for the recipient (its
// local part is a USERS entry, a subaddress of one, or a name that means
// the postmasters), as DeliverToLocalUsers decides it.
bool HasMailboxOfItsOwn(const Settings& settings, std::string_view recipient_address);
// What failed for a recipient of the caller without mailbox, one line:
// "unknown user joe@x: no mailbox "joe" among USERS".
std::string UnknownUserReason(std::string_view recipient_address);

}  // namespace pv
