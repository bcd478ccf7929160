#include "program/dispatch.h"

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "platform/os.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"

namespace pv {

namespace {

// The run's messages, from Filename in the mode the switches chose.
void Route(Run& run) {
  RunParameters& p = run.params;
  if (p.build && p.xlat == kXlatNotSet) p.xlat = run.settings.buildenc;
  if (p.weasel) {
    MessageRequest request = RequestForFile(p, p.filename);
    ProcessMessage(run, request, &run.exit_result);
  } else if (p.list) {
    ProcessListFile(run);
  } else {
    ProcessFileSpec(run, p.filename);
  }
}

}  // namespace

void Dispatch(Run& run) {
  RunParameters& p = run.params;
  const bool captured = p.filename.empty();
  if (captured) {
    p.filename = CreateUniqueFile(run, run.settings.spooldir, "", os::CreateMode::kPrivate);
    CopyStdinToFile(run);
    // From here the capture is the only copy of the message this run holds:
    // a signal keeps it, as a fatal error does.
    os::KeepOnTermination(p.filename);
    run.stdin_capture = p.filename;
    p.kill = true;
  }
  try {
    Route(run);
  } catch (...) {
    // A run that ends with an error keeps the capture: only now must it
    // survive a crash of the machine.
    if (captured) KeepCapture(run);
    throw;
  }
  // Routed and deleted under -k, as every message of the run.
  run.stdin_capture.clear();
}

}  // namespace pv
