// The argument grammar and the usage screen.
//
// ParseCommandLine takes the argument words in order (options and positional
// arguments mixed) and fills run.params; the addresses of -t, -f and of the
// Weasel address file go into its To and From lists. --recipient=ADDR
// (repeatable) adds ADDR to the To list as one literal address: a leading
// "%" names no list file there, as it does after -t. On a usage error it
// returns false: the caller shows the usage screen (UsageText), nothing is
// logged and the run ends with exit code 3. That is no exception on purpose:
// the first exception thrown in the statically linked program makes the
// unwinder sort every frame description, about half a millisecond, as much
// as a whole delivery. Errors in an address file are fatal (FatalExit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/run.h"

namespace pv {

// The usage screen, byte for byte, CR LF line ends.
std::string UsageText();

// False when the usage screen is due; *why (when given) then says what is
// wrong with the arguments. Besides the switches of the usage screen it takes
// the long options (--check, --trace, --sweep, which exclude each other,
// --recipient=, --exit-codes=); any other word beginning with "--" is a
// positional argument as before. With --check only -c (and the switches) may
// be given, and no <Config> is needed.
[[nodiscard]] bool ParseCommandLine(const std::vector<std::string>& args, Run& run,
                                    std::string* why = nullptr);

// The convention that --exit-codes= among the argument words names, for a
// run that ends before they were all parsed (the usage screen included);
// false when they name none.
bool ExitConventionArgument(const std::vector<std::string>& args, ExitConvention* convention);

// The value the argument words give -c, for a run that ends before they were
// all parsed; empty when they give none.
std::string ConfigFileArgument(const std::vector<std::string>& args);

}  // namespace pv
