// A message's header fields and the text of its body's first part as HEADER
// and BODY conditions see them, read from a message file (or the message a
// HeldMessage holds under that name).
//
// Fields: every field of the header in order, the name as written and the
// value unfolded (the line breaks of a folded field removed), trimmed, its
// encoded words decoded into UTF-8; a value is kept up to kFieldValueLimit
// bytes. Lines before the first field that are no field (an envelope "From "
// line) are passed over.
//
// Body: the first part of the body: of a multipart message the first part
// (of a multipart first part, its first part, and so on), otherwise the
// whole body. A text part (text/*, or no Content-Type) has its transfer
// encoding (base64, quoted-printable) decoded and its code page (the
// charset parameter) turned into UTF-8; another part is taken as it stands.
// At most `limit` bytes of the decoded part are kept; lines end in "\n".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

inline constexpr size_t kFieldValueLimit = 64 * 1024;

struct ContentField {
  std::string name;
  std::string value;
};

// False when the file cannot be opened or read (fields then holds what was
// read before the error).
bool ReadContentFields(std::string_view file, std::vector<ContentField>& fields);
// `has_header` false: the file is text without a header (a new mail to be
// built), all of it the body, taken as it stands.
bool ReadFirstBodyPart(std::string_view file, size_t limit, bool has_header, std::string& body);

// The value of a parameter (charset, boundary) of a Content-Type value, in
// any letter case of its name, quotes removed; empty when it is not there.
std::string ContentParameter(std::string_view value, std::string_view name);

}  // namespace pv
