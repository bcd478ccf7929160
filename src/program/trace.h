// --trace: routes the message of the command line exactly as a real run
// would, with the trace recorder in place of the deliverers, and prints what
// a real run would do (routing/trace_recorder.h says what is shown).
//
// It reads the main configuration itself (after the command line was parsed
// as for any run). Nothing is delivered and no log line is written, not even
// for a fatal error; an input file is never deleted (-k is ignored). The temporary files
// the engine reads back (the capture of standard input, working copies,
// body-only copies, report files) go into a new private directory (mode
// 0700, below TMPDIR or /tmp) that stands in for SPOOLDIR and is removed with
// everything in it when the trace ends, a fatal error included; so nothing is
// written into SPOOLDIR and nothing of the trace is visible to others.
//
// Returns 0 when the trace is complete (whatever the message's fate: the
// last line names the exit code a real run would return), 3 after a fatal
// error, which is shown as a real run would show it.
#pragma once

#include "settings/run.h"

namespace pv {

int RunTrace(Run& run);

}  // namespace pv
