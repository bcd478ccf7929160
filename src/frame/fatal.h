// The two ways the program gives up, and the work-file eraser.
//
// FatalError and CheckFileError never return: they compose the console report
// (the banner, an empty line, the text) and the log text ("FATAL ERROR: ..."),
// and throw FatalExit. Only main() catches it; it prints the console text,
// writes the log entry (to the default log file when LOGFILE is empty) and
// ends the run with exit code 3. Unwinding closes the files that were open on
// the way, and cleanup guards (a mailbox cut back to its size before a failed
// delivery) run before the report is printed.
#pragma once

#include <string>
#include <string_view>

#include "frame/text.h"
#include "platform/os.h"

namespace pv {

inline constexpr std::string_view kBanner = "Postvane/2 Version 0.5.9a\r\n";

// What main() reports when the run ends with a fatal error.
struct FatalExit {
  std::string console;   // written to standard output as it stands
  std::string log_text;  // the log entry's text, "FATAL ERROR: ..."
  // What failed, in the system's words, as one line for standard error: the
  // text, or the location with the system's text for the error number.
  std::string reason;
  // The run ended on a line of a configuration file that is not accepted,
  // or on a configuration file that cannot be opened or read.
  bool config_error = false;
  // The system's error number of a file error; 0 for any other fatal error.
  os::ErrorCode error = 0;
};

// Reports the text as a fatal error.
[[noreturn]] void FatalError(std::string_view text);
// The same, with a reason of its own for standard error: a configuration
// line that is not accepted ("file:line: key: what is wrong").
[[noreturn]] void ConfigLineError(std::string_view text, std::string_view reason);

// Returns at once when code is 0; otherwise reports a fatal file error at the
// location `where`: an empty one reads "File error:", one that begins with "#"
// reads "File error at " + where + ":", any other is used as it stands.
void CheckFileError(std::string_view where, os::ErrorCode code);
[[noreturn]] void FileErrorExit(std::string_view where, os::ErrorCode code);
// The same report, with a reason of its own for standard error (what the
// system's text for the number would not say).
[[noreturn]] void FileErrorExit(std::string_view where, os::ErrorCode code, std::string_view reason);
// The same for a configuration file (the main configuration, the routing
// file): the report is the same, and it counts as a configuration error;
// `file`, when given, names the file in the reason instead of `where`.
void CheckConfigFileError(std::string_view where, os::ErrorCode code, std::string_view file = {});

// The system's text for an error number, ending in CR LF, or the fallback
// " <!!!> Error = n" text for a number the system has no text for.
std::string SystemErrorText(os::ErrorCode code);

// Deletes the named file when the name is not empty (errors ignored) and
// empties the name.
void EraseFile(Str& name);
void EraseFile(std::string& name);

}  // namespace pv
