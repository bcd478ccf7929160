// The nearest of a set of words to a misspelled one, for messages that say
// what was probably meant.
#pragma once

#include <string_view>
#include <vector>

namespace pv {

// The number of single-letter insertions, deletions, replacements and swaps
// of neighbours that turn a into b, ASCII letters compared without regard to
// case.
int EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to the word, when it is near enough to be a likely
// misspelling (at most two edits, and fewer than half the word's letters);
// empty when none is, or when the word is one of the candidates. Of equally
// near candidates, the first.
std::string_view NearestWord(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace pv
