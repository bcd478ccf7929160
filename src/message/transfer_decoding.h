// The two transfer encodings of mail: base64 and quoted-printable, decoded
// leniently (what does not belong to the encoding is passed over, as a
// reader of mail would), for the text that HEADER and BODY conditions see.
#pragma once

#include <string>
#include <string_view>

namespace pv {

// Base64: characters outside the alphabet are skipped; decoding ends at the
// first "=" (padding). Appends to out.
void AppendBase64Decoded(std::string_view text, std::string& out);

// Quoted-printable: "=XX" (hexadecimal, either letter case) is that byte, "="
// at the end of a line joins it to the next (soft line break), any other "="
// stays. With underscores (the Q encoding of a header's encoded word), "_" is
// a space. Lines end in "\n" (a "\r" before it is dropped). Appends to out.
void AppendQuotedPrintableDecoded(std::string_view text, bool underscores, std::string& out);

}  // namespace pv
