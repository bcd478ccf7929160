// Carrying out the ACTION in force on a TARGET's value: the one place where
// an action code meets its handler.
#pragma once

#include "frame/text.h"
#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "routing/parsed_routing_file.h"
#include "settings/run.h"

namespace pv {

// `line` is the TARGET line of `file`, `value` its value; list files named
// with "%" come from the run's cache.
void CarryOutAction(Run& run, MessageContext& ctx, RuleState& state, const ParsedRoutingFile& file,
                    const RoutingLine& line, const Str& value);

}  // namespace pv
