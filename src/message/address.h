// Address entries and the parser that finds them in free text.
//
// A text is split into elements at commas that stand outside angle brackets
// and double quotes. Each element gives at most one entry: the bare address,
// the display text that came with it and the form the two were written in, so
// that the entry can be written back the same way with only the address
// changed. Parentheses, backslashes, groups and routes mean nothing special.
// The parsers accept any bytes, never fail and never read past their text;
// elements without an address give no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/lists.h"
#include "frame/text.h"
#include "message/compact_str.h"

namespace pv {

// Bits of AddressEntry::form.
inline constexpr uint8_t kFormAngle = 1;         // written as "<" address ">"
inline constexpr uint8_t kFormDisplay = 2;       // display belongs to the address
inline constexpr uint8_t kFormDisplayAfter = 4;  // display stood after the address

// A header folded over many lines can give millions of entries, so the two
// texts take only the room they need.
struct AddressEntry {
  CompactStr address;  // as written, case kept
  CompactStr display;  // as written; a quoted display keeps its quotes
  uint8_t form = 0;
  bool aliased = false;  // set once an alias has replaced the address
};

// The entries in order of appearance; duplicates are kept.
using AddressList = RecordList<AddressEntry>;

// Appends the addresses found in the first 255 characters of text. An element
// whose address is exactly "@" gives no entry.
void ParseAddresses(AddressList& list, std::string_view text);

// Appends the addresses found in the pieces joined in order, at any length
// (total is the sum of the piece lengths; the join never exceeds it). Each
// address and display is cut at 255 characters; an address "@" is kept. The
// pieces list is cleared.
void ParseAddressPieces(AddressList& list, TextList& pieces, size_t total);
// The same for a value that is already joined, at any length.
void ParseAddressText(AddressList& list, std::string_view text);

// Appends a copy of every entry of source, in order (source may be
// destination itself: then its entries appear twice).
void CopyAddresses(AddressList& destination, const AddressList& source);
// Appends a copy of one entry.
void AddAddressCopy(AddressList& destination, const AddressEntry& entry);

}  // namespace pv
