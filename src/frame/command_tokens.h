// The program's own command-line tokeniser.
//
// Blanks (the space character only; a tab is ordinary) separate tokens; a
// double quote switches a quote state and is dropped, so quoted and unquoted
// pieces join into one token and quoted blanks stay in it. Empty tokens are
// dropped; each token is cut at 255 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv {

std::vector<std::string> TokeniseCommandLine(std::string_view text);

}  // namespace pv
