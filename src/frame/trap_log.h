// What the trap handler writes: one log line per trap or termination signal,
// "DD/MM/YYYY HH:MM:SS FATAL ERROR: Got signal 1 (Ctrl+C)" or
// "... FATAL ERROR: Trap C0000005 at <address> ...", appended to the log file
// (or, when that is unset or cannot be written, the default log file) without
// the log mutex. Formatting uses async-signal-safe code only.
#pragma once

#include <string>

#include "platform/os.h"

namespace pv {

// Installs the handler; the first step of start-up.
void InstallTrapHandler();
// Remembers the log file the handler writes to (called by Log::SetFile).
void SetTrapLogFile(const std::string& path);
// Composes the handler's line into out (at least 256 bytes), CR LF included;
// returns its length.
size_t FormatTrapLine(const os::TrapReport& report, const os::DateTime& now, char* out);

}  // namespace pv
