#include "program/dispatch.h"

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "platform/os.h"
#include "program/command_line.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"

namespace pv {

int Dispatch(Run& run) {
  RunParameters& p = run.params;
  if (p.filename.empty()) {
    p.filename = CreateUniqueFile(run, run.settings.spooldir, "", os::CreateMode::kPrivate);
    CopyStdinToFile(run);
    // From here the capture is the only copy of the message this run holds:
    // a signal keeps it, as a fatal error does.
    os::KeepOnTermination(p.filename);
    // Recipients that only the command line names, for the sweep's list of
    // kept captures.
    std::string recipients;
    for (const AddressEntry& entry : p.to) {
      if (!recipients.empty()) recipients += ", ";
      recipients.append(entry.address.view());
    }
    if (!recipients.empty()) os::NoteInRunLock(recipients);
    p.kill = true;
  }
  if (p.build && p.xlat == kXlatNotSet) p.xlat = run.settings.buildenc;
  if (p.weasel) {
    MessageRequest request = RequestForFile(p, p.filename);
    ProcessMessage(run, request, &run.exit_result);
  } else if (p.list) {
    ProcessListFile(run);
  } else {
    ProcessFileSpec(run, p.filename);
  }
  return ExitCode(p, run.exit_result);
}

}  // namespace pv
