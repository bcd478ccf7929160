#include "program/dispatch.h"

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "platform/os.h"
#include "program/command_line.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"

namespace pv {

int Dispatch(Run& run, Deliveries* deliveries) {
  RunParameters& p = run.params;
  if (p.filename.empty()) {
    p.filename = CreateUniqueFile(run, run.settings.spooldir, "", os::CreateMode::kPrivate);
    CopyStdinToFile(run);
    // From here the capture is the only copy of the message this run holds:
    // a signal keeps it, as a fatal error does. A trace delivers nothing, so
    // its capture is nobody's message and goes with the signal.
    if (deliveries == nullptr) os::KeepOnTermination(p.filename);
    p.kill = true;
  }
  if (p.build && p.xlat == kXlatNotSet) p.xlat = run.settings.buildenc;
  if (p.weasel) {
    MessageRequest request = RequestForFile(p, p.filename, deliveries);
    ProcessMessage(run, request, &run.exit_result);
  } else if (p.list) {
    ProcessListFile(run, deliveries);
  } else {
    ProcessFileSpec(run, p.filename, deliveries);
  }
  return ExitCode(p, run.exit_result);
}

}  // namespace pv
