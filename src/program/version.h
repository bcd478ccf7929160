// The program's version and its short help, for --version and --help.
#pragma once

#include <string>

namespace pv {

// "postvane " + the version of the build + " (speaks as " + the version the
// banner and the reports carry, "Postvane/2 Version 0.5.9a" + ")" + LF.
std::string VersionText();

// The synopsis, every option and every long option, LF line ends.
std::string HelpText();

}  // namespace pv
