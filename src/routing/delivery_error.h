// Where a failed delivery is reported: an unknown user, a failing external
// program, a message no rule delivered. The report marks the current rule
// run as failed (its log line says "Stat=Bad" and the message's result is
// nonzero).
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

// The recipient is that of the rule run, named when the report is held back
// to be listed with others (see SendDeliveryErrorReports).
void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view recipient, std::string_view text);

// At the end of the run: the reports that name the failures held back.
void ReportHeldFailures(Run& run);

}  // namespace pv
