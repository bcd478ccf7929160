// The header fields the router reads and writes back.
//
// Each field has a fixed number 1 to kFieldCount, used everywhere as its
// index, a match key and a written name. A header line belongs to a field when
// its first blank-delimited word, upper-cased, equals the match key exactly;
// the keys carry their colon, so "TO:" matches but "TO" and "X-TO:" do not.
// The one key without a colon, "FROM", recognises the envelope "From " line.
#pragma once

#include <string_view>

namespace pv {

inline constexpr int kFieldFrom = 1;
inline constexpr int kFieldTo = 2;
inline constexpr int kFieldReplyTo = 3;
inline constexpr int kFieldCc = 4;
inline constexpr int kFieldResentFrom = 5;
inline constexpr int kFieldResentTo = 6;
inline constexpr int kFieldXDeliverTo = 7;
inline constexpr int kFieldContentType = 8;
inline constexpr int kFieldReceived = 9;
inline constexpr int kFieldEnvelope = 10;
inline constexpr int kFieldSubject = 11;
inline constexpr int kFieldCount = 11;

// The field whose match key equals the word, 0 when there is none.
int LookupHeaderField(std::string_view upperFirstWord);

// The upper-case key a header line's first word is compared with ("TO:");
// empty for an index outside 1 to kFieldCount.
std::string_view FieldMatchKey(int index);

// The name written when the field is put into a message ("To:"); empty for an
// index outside 1 to kFieldCount.
std::string_view WrittenFieldName(int index);

}  // namespace pv
