#include "program/dispatch.h"

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "platform/os.h"
#include "routing/input_dispatch.h"
#include "routing/pipeline.h"

namespace pv {

void Dispatch(Run& run) {
  RunParameters& p = run.params;
  if (p.filename.empty()) {
    p.filename = CreateUniqueFile(run, run.settings.spooldir, "", os::CreateMode::kPrivate);
    CopyStdinToFile(run);
    // From here the capture is the only copy of the message this run holds:
    // a signal keeps it, as a fatal error does; unless a mail server that
    // reads the sysexits codes handed it over, which keeps the message and
    // tries again.
    if (run.settings.exitcodes != ExitConvention::kSysexits || p.weasel) os::KeepOnTermination(p.filename);
    run.stdin_capture = p.filename;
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
  // Routed and deleted under -k, as every message of the run.
  run.stdin_capture.clear();
}

}  // namespace pv
