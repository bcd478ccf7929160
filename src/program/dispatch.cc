#include "program/dispatch.h"

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "platform/os.h"
#include "routing/delivery_error.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"

namespace pv {

namespace {

// The run's messages, from Filename in the mode the switches chose.
void Route(Run& run, bool captured, Deliveries* deliveries) {
  RunParameters& p = run.params;
  if (p.build && p.xlat == kXlatNotSet) p.xlat = run.settings.buildenc;
  if (p.weasel) {
    MessageRequest request = RequestForFile(p, p.filename, deliveries);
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
  // A trace delivers nothing, so its capture is nobody's message: it goes
  // with a signal or an error.
  const bool keep = captured && deliveries == nullptr;
  if (captured) {
    p.filename = CreateUniqueFile(run, run.settings.spooldir, "", os::CreateMode::kPrivate);
    CopyStdinToFile(run);
    // From here the capture is the only copy of the message this run holds:
    // a signal keeps it, as a fatal error does; unless a mail server that
    // reads the sysexits codes handed it over, which keeps the message and
    // tries again.
    if (keep && (run.settings.exitcodes != ExitConvention::kSysexits || p.weasel)) {
      os::KeepOnTermination(p.filename);
    }
    if (keep) {
      run.stdin_capture = p.filename;
      // Recipients that only the command line names, for the sweep's list
      // of kept captures.
      std::string recipients;
      for (const AddressEntry& entry : p.to) {
        if (!recipients.empty()) recipients += ", ";
        recipients.append(entry.address.view());
      }
      if (!recipients.empty()) os::NoteInRunLock(recipients);
    }
    p.kill = true;
  }
  try {
    Route(run, captured, deliveries);
  } catch (...) {
    // A run that ends with an error keeps the capture: only now must it
    // survive a crash of the machine.
    if (keep) KeepCapture(run);
    throw;
  }
  // Routed and deleted under -k, as every message of the run.
  run.stdin_capture.clear();
}

}  // namespace pv
