// The program's version and its short help, for --version and --help.
#pragma once

#include <string>

namespace pv {

// "postvane " + the version of the build + LF.
std::string VersionText();

// The synopsis, every option and every long option, LF line ends.
std::string HelpText();

}  // namespace pv
