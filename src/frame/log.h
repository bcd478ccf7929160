// The shared log.
//
// One text file shared by every copy of the program. Each entry is one line:
// "DD/MM/YYYY HH:MM:SS " + text + CR LF, at most 255 bytes (a text longer than
// 233 bytes is cut to 233). Ordinary entries are serialised between processes
// by the mutex "\SEM32\Postvane\Log" (waited for at most 8 seconds, after
// which the entry is written anyway) and written in one write at the end of
// the file; the file is opened and closed for every entry and never
// truncated. Nothing is reported when an entry cannot be written.
#pragma once

#include <string>
#include <string_view>

#include "frame/text.h"

namespace pv {

// The log entry's date, DD/MM/YYYY, and time, HH:MM:SS, of the local clock.
Str DateText();
Str TimeText();
// The boot drive's letter and ":" ("C:").
Str BootDriveText();
// The default log when drive C: is the file system's root.
inline constexpr std::string_view kRootDefaultLog = "/var/log/postvane/Postvane.Log";
// The default log file: the boot drive's root + "Postvane.Log", as a native
// path; kRootDefaultLog when that root is the file system's root ("/"), so
// that no log file is ever made there.
std::string DefaultLogFile();

class Log {
 public:
  // The LOGFILE setting; empty means ordinary entries are not written.
  void SetFile(std::string_view path);
  const std::string& file() const { return file_; }
  // Fatal errors are always logged: an empty setting becomes the default file.
  void UseDefaultIfEmpty();
  // Appends one entry (LogLine). A log file that cannot be opened is replaced
  // by the default log file for the rest of the run.
  void Write(std::string_view text);

 private:
  std::string file_;
};

}  // namespace pv
