#include "program/dispatch.h"

#include "frame/fatal.h"
#include "program/command_line.h"

namespace pv {

int Dispatch(Run& run) {
  // Message routing is connected here as it lands.
  FatalError("Message routing is not built yet");
  return ExitCode(run.params, run.exit_result);
}

}  // namespace pv
