// After the configuration is loaded: standard input captured when no file is
// named, then exactly one of Weasel mode, list mode or file/wildcard mode.
// Returns the run's exit code.
#pragma once

#include "settings/run.h"

namespace pv {

int Dispatch(Run& run);

}  // namespace pv
