// The POP3 action's names: local users, "ALL", "*", the postmaster words and
// "NULL". Names that are not local users are reported as unknown users.
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "settings/run.h"

namespace pv {

void DeliverToLocalUsers(Run& run, MessageContext& ctx, RuleState& state, std::string_view name);

}  // namespace pv
