// The per-message pipeline.
//
// ProcessMessage routes one message file: it reads the header once, chooses
// senders and recipients, applies the ALIAS groups, and runs the rules once,
// or once per recipient when the caller gave two or more recipients (each
// run then sees the message as it was before any run changed it). It is
// re-entrant (FORWARD and re-routed reports call it again) and refuses a
// fourth level of nesting with the log line
// "FATAL ERROR: Recursion limit (4) reached". The result (0 processed, -1 a
// delivery failed) is written only when the message was processed.
#pragma once

#include <cstdint>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

void ProcessMessage(Run& run, const MessageRequest& request, int32_t* result);

}  // namespace pv
