// The three Cyrillic code pages, the translation codes that name a conversion
// between them, and the six fixed byte tables that carry it out.
//
// A translation code below 0x80 is a table number (0 ALT-KOI, 1 ALT-WIN,
// 2 KOI-ALT, 3 KOI-WIN, 4 WIN-ALT, 5 WIN-KOI); 0x80 + charset names a charset
// alone; kXlatNoTranslation asks for none; kXlatNotSet is never produced from a
// name. Translation replaces each byte by its entry in the table, in place; the
// bytes 0 to 127 never change. A table number outside 0 to 5 (kNoTable)
// translates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/text.h"

namespace pv {

using Charset = uint8_t;
inline constexpr Charset kCharsetAlt = 0;   // IBM code page 866
inline constexpr Charset kCharsetKoi = 1;   // KOI8-R
inline constexpr Charset kCharsetWin = 2;   // Windows code page 1251
inline constexpr Charset kCharsetNone = 0xFF;

using XlatCode = uint16_t;
inline constexpr XlatCode kXlatNoTranslation = 0xFF;
inline constexpr XlatCode kXlatNotSet = 0xFFFF;
// The code of a charset named alone: kXlatCharsetBase + charset.
inline constexpr XlatCode kXlatCharsetBase = 0x80;

inline constexpr uint8_t kNoTable = 0xFF;
inline constexpr uint8_t kTableCount = 6;

// Looks the name up in any letter case ("ALT-KOI" ... "WIN-KOI", "ALT", "KOI",
// "WIN", "NONE", "NO", "0"); on a match sets code and returns true, otherwise
// leaves code alone and returns false. The name is taken as it is (no trimming).
bool ParseXlatName(std::string_view name, XlatCode& code);

// The charset of a Content-Type charset label, compared exactly (the caller
// upper-cases it); kCharsetNone for any label not recognised.
Charset CharsetFromLabel(std::string_view label);

// The label written for a charset ("IBM866", "koi8-r", "windows-1251"); empty
// for any other value.
std::string_view CharsetLabel(Charset charset);

// The table that converts source into target, kNoTable when both are the same
// or either is not one of the three. Only the two low bits of each count.
uint8_t PairTable(Charset source, Charset target);
// The charset a table converts from and the one it converts into;
// kCharsetNone for a number outside 0 to 5.
Charset TableSource(uint8_t table);
Charset TableTarget(uint8_t table);

// Translates length bytes of buffer in place.
void TranslateBytes(uint8_t table, char* buffer, size_t length);
// Translates every character of text in place; the length is unchanged.
void TranslateText(uint8_t table, Str& text);

// The 256 entries of a table; nullptr for a number outside 0 to 5.
const uint8_t* TranslationTable(uint8_t table);

}  // namespace pv
