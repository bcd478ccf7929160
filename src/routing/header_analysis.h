// Reading a message's header and choosing its senders and recipients.
//
// AnalyseHeader reads the header once, line by line (the body is never read),
// and records the recognised fields in ctx.header: positions, addresses, the
// Content-Type value and charset, the subject, and the RMAIL, envelope-line
// and line-end facts. DetermineEnvelope then picks the senders and recipients
// (the caller's, else the header's, else "unknown@unknown"), QualifySenders
// gives unqualified senders the system's own domain, and ApplyAliasesToHeader
// replaces aliased addresses in the recipient fields and marks them changed.
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

void AnalyseHeader(Run& run, MessageContext& ctx);
// Takes the envelope recipient named by the for clause of one joined
// Received value into addresses.
void ParseReceivedFor(std::string_view value, AddressList& addresses);
void DetermineEnvelope(MessageContext& ctx);
void QualifySenders(const Settings& settings, MessageContext& ctx);
void ApplyAliasesToHeader(const AliasGroups& groups, MessageContext& ctx);

}  // namespace pv
