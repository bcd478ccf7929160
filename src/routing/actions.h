// Carrying out the ACTION in force on a TARGET's value: the one place where
// an action code meets its handler.
#pragma once

#include "frame/text.h"
#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "routing/rule_file.h"
#include "settings/run.h"

namespace pv {

void CarryOutAction(Run& run, MessageContext& ctx, RuleState& state, const RuleFileReader& file,
                    const Str& value);

}  // namespace pv
