// Whether the routing can tell, without the message, that a recipient has
// no mailbox: a front door that hears of the recipients before the message
// (LMTP's RCPT TO) can refuse such a recipient at once.
//
// The block <Config> is walked as a rule run for this one recipient would
// walk it, and the answer is yes only when that run, whatever the message,
// would do nothing but report the recipient unknown: every rule before the
// end of the run either cannot apply (no TO pattern matches the recipient)
// or is the rule that fails it (FROM = *, no SIZE, HEADER or BODY condition,
// ACTION = POP3, TARGET = *, and the recipient's local part has no mailbox),
// and the run fails it at least once. An ALIAS (of the main configuration
// or of the block) that changes the recipients, duplicate dropping, a
// faulty line, a missing block, or any rule whose outcome depends on the
// message gives no: the message must be routed to tell. Reading the routing
// file may end the run as a rule run would (a FatalExit).
#pragma once

#include <string>
#include <string_view>

#include "frame/text.h"
#include "settings/run.h"

namespace pv {

// True, with the reason a command-line run would give, when the recipient
// has no mailbox whatever the message.
bool UnknownWithoutMessage(Run& run, const Str& config, std::string_view recipient, std::string* reason);

}  // namespace pv
