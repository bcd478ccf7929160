// What the header scan of a message found: the recognised fields with their
// positions and addresses, the Content-Type value and its charset parameter,
// the subject and a few facts about the file's first and last header lines.
// The working copy and the delivery-error report are written from it.
#pragma once

#include <array>
#include <cstdint>

#include "frame/text.h"
#include "message/address.h"
#include "message/charset.h"
#include "message/header_fields.h"

namespace pv {

struct HeaderField {
  int32_t start_line = 0;   // 1-based line of the file where the field begins; 0 = absent
  int32_t line_count = 0;   // lines it occupies, continuation lines included
  AddressList addresses;    // fields 1 to 7 and the Received envelope recipients (9)
  bool changed = false;     // regenerate the field (1-7) or re-label its charset (8)
};

struct AnalysedHeader {
  // Indexed 1 to kFieldCount; entry 0 is unused.
  std::array<HeaderField, kFieldCount + 1> fields;
  Str content_type;           // the joined Content-Type value as written
  // Where the Content-Type field stands, also when it has no charset
  // parameter (field 8 records a position only when it has one).
  int32_t content_type_start_line = 0;
  int32_t content_type_line_count = 0;
  int charset_start = 0;      // 1-based position of the charset value in content_type
  int charset_end = 0;        // the position just after it (up to 256)
  Charset message_charset = kCharsetNone;
  bool has_from_line = false;     // the header holds an envelope "From " line
  bool rmail_first_line = false;  // the first line is "RMAIL.EXE"
  bool bare_line_ends = false;    // the line that ended the header was not ended by CR LF

  HeaderField& operator[](int index) { return fields[static_cast<size_t>(index)]; }
  const HeaderField& operator[](int index) const { return fields[static_cast<size_t>(index)]; }
};

// A copy of every field with fresh copies of the address lists.
void CopyHeader(AnalysedHeader& destination, const AnalysedHeader& source);

}  // namespace pv
