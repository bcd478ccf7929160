// One message routed for one recipient, as the run
//   postvane [-n] [-e XLAT] --recipient=R <Config>
// with the message on standard input routes it: the same pipeline, the same
// deliveries, log lines and reports, the same outcome. The message state of
// the run is started afresh first; the message file is left in place.
//
// A fatal error ends only this recipient's run: its line goes to the log and
// its report to standard output unless a mail server reads the run, as at
// the end of a command-line run, and the run's outcome is a fatal
// error (a configuration error when a configuration line was refused).
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

struct RecipientOutcome {
  Outcome outcome = Outcome::kOk;
  os::ErrorCode error = 0;  // the error number of a fatal file error
  std::string reason;       // what failed, one line; empty when nothing did
};

RecipientOutcome RouteForRecipient(Run& run, const std::string& message_file, std::string_view recipient);

}  // namespace pv
