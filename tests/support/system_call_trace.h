// Runs the built binary under strace in a site, for tests of which files a
// run creates, writes and syncs. Each call is one line of the trace, with the
// path behind every descriptor (strace -y), e.g.
//   fsync(3</tmp/pv-test-x/mail/joe>) = 0
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/site.h"

namespace pv::test {

struct SystemCallTrace {
  ProcessResult result;
  std::vector<std::string> calls;  // one line per call, the process id removed

  // The lines of calls named `call` whose first descriptor or path argument
  // lies in the directory `directory` (a path below it, not the directory
  // itself).
  std::vector<std::string> InDirectory(const std::string& call, const std::string& directory) const;
  // The lines of calls named `call` on the directory itself.
  std::vector<std::string> OnDirectory(const std::string& call, const std::string& directory) const;
};

// The paths a call's arguments (as strace -y shows them, without the call's
// name and parentheses) name, in their order: a name relative to a
// descriptor ("3</dir>, \"name\"") joined to the descriptor's path, one
// relative to AT_FDCWD or given alone as it is.
std::vector<std::string> NamedPaths(const std::string& args);

// The index of the first call at or after `from` that matches; calls.size()
// when none does.
size_t Find(const std::vector<std::string>& calls, const std::regex& pattern, size_t from = 0);

// The strace binary, or empty when it is not installed.
std::string StracePath();

// Runs postvane with args and input in the site, tracing the named system
// calls (strace -e trace=<calls>) of the process and its children.
SystemCallTrace TraceRun(Site& site, const std::vector<std::string>& args, const std::string& input,
                         const std::string& calls);

// Paths in a trace are the kernel's: the site root with every link resolved.
std::string RealPath(const std::string& path);

}  // namespace pv::test
