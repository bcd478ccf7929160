// The one-wildcard pattern test of routing rules and the split of an address
// at its "@". Comparisons are exact; callers upper-case both sides first.
#pragma once

#include <string_view>

#include "frame/text.h"

namespace pv {

// An empty pattern and "*" match anything; a pattern without "*" matches the
// same text; "*rest" matches texts ending in rest and "rest*" texts beginning
// with rest (only that first or last "*" is a wildcard, any other "*" must
// appear literally); a "*" only in the middle matches nothing.
bool MatchPattern(std::string_view pattern, std::string_view text);

// Splits at the first "@": local := the text before it, domain := the text
// after it, true. Without "@": local := empty, domain := the whole address,
// false.
bool SplitAtSign(std::string_view address, Str& local, Str& domain);

}  // namespace pv
