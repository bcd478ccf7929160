// The start-up sequence and the end of the run.
//
// RunPostvane is main() without the process: it installs the trap handler,
// seeds the random generator, parses the argument words, loads the main
// configuration, captures standard input when no file is named, dispatches
// the messages and returns the exit code. A fatal error anywhere ends it
// here: its console text is printed, its log text logged, and 3 returned.
// Any other exception that reaches it (memory that ran out included) ends
// the run the same way, with "Not enough memory" or the exception's text.
#pragma once

#include <string>
#include <vector>

namespace pv {

int RunPostvane(const std::vector<std::string>& args);

}  // namespace pv
