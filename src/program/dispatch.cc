#include "program/dispatch.h"

#include "frame/fatal.h"
#include "platform/os.h"
#include "routing/delivery_error.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"
#include "routing/stdin_capture.h"

namespace pv {

namespace {

// The run's messages, from Filename in the mode the switches chose.
void Route(Run& run, bool captured, Deliveries* deliveries) {
  RunParameters& p = run.params;
  if (p.build && p.xlat == kXlatNotSet) p.xlat = run.settings.buildenc;
  if (p.weasel) {
    MessageRequest request = RequestForFile(p, p.filename, deliveries);
    // The capture removes its own file, if it made one.
    if (captured) request.delete_when_done = false;
    ProcessMessage(run, request, &run.exit_result);
  } else if (p.list) {
    ProcessListFile(run, deliveries);
  } else if (captured) {
    ProcessCapture(run, deliveries);
  } else {
    ProcessFileSpec(run, p.filename, deliveries);
  }
  ReportHeldFailures(run, deliveries);
}

}  // namespace

void Dispatch(Run& run, Deliveries* deliveries) {
  RunParameters& p = run.params;
  const bool captured = p.filename.empty();
  if (!captured) {
    Route(run, false, deliveries);
    return;
  }
  // A trace delivers nothing, so its capture is nobody's message: it goes
  // with a signal or an error.
  const bool keep = deliveries == nullptr;
  StdinCapture capture(run);
  capture.Take(run.settings.spooldir);
  p.filename = capture.path();
  // Recipients that only the command line names, for the sweep's list of
  // kept captures.
  std::string recipients;
  if (keep) {
    for (const AddressEntry& entry : p.to) {
      if (!recipients.empty()) recipients += ", ";
      recipients.append(entry.address.view());
    }
    run.stdin_capture = capture.path();
    // From here the capture is the only copy of the message this run
    // holds: a signal keeps it, as a fatal error does; unless a mail server
    // that reads the sysexits codes handed it over, which keeps the message
    // and tries again.
    if (run.settings.exitcodes != ExitConvention::kSysexits || p.weasel) capture.KeepOnTermination(recipients);
  }
  try {
    Route(run, true, deliveries);
  } catch (...) {
    // A run that ends with an error keeps the capture: only now must it
    // survive a crash of the machine.
    if (keep) {
      capture.Keep(recipients);
      run.stdin_capture = capture.path();
    }
    throw;
  }
  // Routed: the capture goes (the destructor removes what it put on the disk).
  run.stdin_capture.clear();
}

}  // namespace pv
