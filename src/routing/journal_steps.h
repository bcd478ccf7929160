// The delivery journal's part in carrying out a target (a mailbox, a spool
// or queue directory, an EXEC program).
//
// Before the target, BeginTarget counts it as reached and, when the journal
// is kept or the rule drops duplicates, asks the back end: a target that an
// earlier run stored for the same message ("already delivered") or, for a
// mailbox, a message whose Message-ID the user already had (a duplicate) is
// not carried out; it counts as delivered, and BeginTarget returns false.
// After the target's copy is stored and synced, EndTarget has it recorded.
// With neither the journal nor DUPLICATES = DROP nothing is asked, opened or
// written: a run delivers exactly as without them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "routing/deliveries.h"
#include "routing/rule_engine.h"

namespace pv {

// Whether the run keeps the journal: JOURNAL, or when it is not set, on
// where the mail server hands a deferred message over again (the sysexits
// codes, LMTP).
bool JournalKept(const Run& run);

// target: kind and place ("Mailbox:joe"); user: the mailbox's user, empty
// for other targets. False when the target is skipped.
bool BeginTarget(Run& run, MessageContext& ctx, RuleState& state, std::string target, std::string_view user,
                 JournalTarget& asked);
// The target's copy is stored: the journal records it.
void EndTarget(Run& run, MessageContext& ctx, const JournalTarget& asked);

// A moment of the journal (seconds since 1970) as "YYYY-MM-DD hh:mm:ss UTC".
std::string JournalTime(int64_t seconds);

}  // namespace pv
