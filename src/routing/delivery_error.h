// Where a failed delivery is reported: an unknown user, a failing external
// program, a message no rule delivered. The report marks the current rule
// run as failed (its log line says "Stat=Bad" and the message's result is
// nonzero). When the mail server gives the notice (MailServerGivesNotice:
// the run ends in 67 or 75), the failure is noted and no report is written.
//
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

// The recipient is that of the rule run, named when the report is held back
// to be listed with others (see SendDeliveryErrorReports). The failure is
// noted in run.failures as a failed message, with the block and the text as
// its reason.
void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view recipient, std::string_view text);
// The same report, noted as a failure of the given kind with the given
// reason instead.
void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view recipient, std::string_view text,
                         Outcome kind, std::string_view reason);

// At the end of the run: the reports that name the failures held back.
// The back end is the run's (null = a real run's).
void ReportHeldFailures(Run& run, Deliveries* deliveries = nullptr);

// For the message given to the run, once its rules have run: under -0, when
// it failed and nothing was handed over for it at all, neither the message
// nor any report about it (a FORWARD loop stopped at the nesting limit, a
// report routed under ERRCFG into a loop or a missing block), a
// "Destination unknown." report naming the blocks it went through is written
// straight into the postmasters' mailboxes, never routed. Nothing happens
// without -0, whose exit code says the message failed, or when ERRPOSTMASTER
// is NONE.
void ReportUnnoticedLoss(Run& run, MessageContext& ctx);

}  // namespace pv
