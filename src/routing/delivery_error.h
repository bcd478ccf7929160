// Where a failed delivery is reported: an unknown user, a failing external
// program, a message no rule delivered. The report marks the current rule
// run as failed (its log line says "Stat=Bad" and the message's result is
// nonzero).
//
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

// The failure is noted in run.failures as a failed message, with the block
// and the text as its reason.
void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view text);
// The same report, noted as a failure of the given kind with the given
// reason instead.
void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view text, Outcome kind,
                         std::string_view reason);

}  // namespace pv
