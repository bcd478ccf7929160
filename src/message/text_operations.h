// Small operations for taking header lines, configuration values and command
// templates apart.
#pragma once

#include <cstddef>
#include <string_view>

#include "frame/lists.h"
#include "frame/text.h"

namespace pv {

// Takes the first word off text: word := the characters before the first
// blank, text := the characters after that one blank (a second blank in a row
// makes the next word empty); without a blank the whole text is the word and
// text becomes empty. Only the blank separates words, not the tab. Returns
// false, word untouched, when text is empty.
bool NextWord(Str& text, Str& word);

// The pieces of a folded field value joined in order and cut at 255
// characters; empty when total (the sum of the piece lengths) is 0. The pieces
// list is cleared either way.
void JoinPieces(Str& value, TextList& pieces, size_t total);

// Replaces every occurrence of placeholder in text, found in any letter case
// (the placeholder is given in upper case), by replacement; the result is cut
// at 255 characters. The search goes on after each inserted replacement, so a
// replacement is never searched again. An empty placeholder changes nothing.
void ReplaceAll(Str& text, std::string_view placeholder, std::string_view replacement);

}  // namespace pv
