// After the configuration is loaded: standard input captured when no file is
// named, then exactly one of Weasel mode, list mode or file/wildcard mode.
// The messages' results are left in run.exit_result and run.failures.
#pragma once

#include "settings/run.h"

namespace pv {

void Dispatch(Run& run);

}  // namespace pv
