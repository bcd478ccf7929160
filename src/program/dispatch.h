// After the configuration is loaded: standard input captured when no file is
// named, then exactly one of Weasel mode, list mode or file/wildcard mode,
// whose actions deliver through the given back end (null = a real run's).
// Returns the run's exit code.
#pragma once

#include "routing/deliveries.h"
#include "settings/run.h"

namespace pv {

int Dispatch(Run& run, Deliveries* deliveries = nullptr);

}  // namespace pv
