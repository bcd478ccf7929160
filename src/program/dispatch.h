// After the configuration is loaded: standard input captured when no file is
// named, then exactly one of Weasel mode, list mode or file/wildcard mode,
// whose actions deliver through the given back end (null = a real run's).
// The messages' results are left in run.exit_result and run.failures.
#pragma once

#include "routing/deliveries.h"
#include "settings/run.h"

namespace pv {

void Dispatch(Run& run, Deliveries* deliveries = nullptr);

}  // namespace pv
