// Header field values as a reader sees them: the encoded words of RFC 2047
// ("=?charset?B?...?=" and "=?charset?Q?...?=") decoded and their code page
// turned into UTF-8 (message/utf8_text), the blanks between two adjacent
// encoded words dropped. Text outside encoded words, and an encoded word of
// an unknown encoding or of a malformed shape, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace pv {

// `value`: an unfolded field value.
std::string DecodeEncodedWords(std::string_view value);

}  // namespace pv
