// Text of a known code page turned into UTF-8, for the patterns of HEADER
// and BODY conditions, which are written in UTF-8.
//
// The code pages are those the router knows (IBM866, KOI8-R, Windows-1251,
// under the labels a Content-Type charset gives them), UTF-8 and ISO-8859-1
// (US-ASCII counts as ISO-8859-1). Bytes of an unknown code page and bytes
// labelled UTF-8 are passed on as they are; the matcher accepts invalid
// UTF-8 in what it is given.
#pragma once

#include <string>
#include <string_view>

namespace pv {

enum class TextCode { kAsIs, kLatin1, kAlt, kKoi, kWin };

// The code of a charset label, in any letter case; kAsIs for UTF-8 and for
// any label not known.
TextCode TextCodeOfLabel(std::string_view label);

// Appends bytes of the code to out, as UTF-8.
void AppendUtf8(TextCode code, std::string_view bytes, std::string& out);

}  // namespace pv
