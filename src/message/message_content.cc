#include "message/message_content.h"

#include "frame/text.h"
#include "message/encoded_words.h"
#include "message/line_file.h"
#include "message/transfer_decoding.h"
#include "message/utf8_text.h"

namespace pv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The name of a field line ("Name: value"), empty when the line is none.
std::string_view FieldName(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return {};
  }
  return name;
}

void AppendCapped(std::string& value, std::string_view more) {
  if (value.size() >= kFieldValueLimit) return;
  value.append(more.substr(0, kFieldValueLimit - value.size()));
}

// Reads the header from the file's current line on: the raw fields (name,
// unfolded value) up to the empty line that ends it. False on a read error.
bool ReadHeader(LineFile& file, std::vector<ContentField>& fields) {
  std::string line;
  bool in_field = false;
  while (!file.AtEnd()) {
    if (file.ReadLine(line) != 0) return false;
    if (line.empty()) break;
    if (IsBlank(line[0])) {
      if (in_field) AppendCapped(fields.back().value, line);
      continue;
    }
    const std::string_view name = FieldName(line);
    in_field = !name.empty();
    if (!in_field) continue;
    ContentField field;
    field.name = std::string(name);
    AppendCapped(field.value, std::string_view(line).substr(name.size() + 1));
    fields.push_back(std::move(field));
  }
  return true;
}

// The value of the first field of the name (any letter case), raw.
std::string_view FieldOf(const std::vector<ContentField>& fields, std::string_view name) {
  for (const ContentField& field : fields) {
    if (Lower(field.name) == name) return field.value;
  }
  return {};
}

// What a part's header says of its body.
struct PartKind {
  std::string type;  // "text/plain", lower case; empty without Content-Type
  std::string charset;
  std::string boundary;
  std::string encoding;  // lower case
};

PartKind KindOf(const std::vector<ContentField>& fields) {
  PartKind kind;
  const std::string_view content_type = Trimmed(FieldOf(fields, "content-type"));
  const size_t semicolon = content_type.find(';');
  kind.type = Lower(Trimmed(content_type.substr(0, semicolon)));
  kind.charset = ContentParameter(content_type, "charset");
  kind.boundary = ContentParameter(content_type, "boundary");
  kind.encoding = Lower(Trimmed(FieldOf(fields, "content-transfer-encoding")));
  return kind;
}

// Whether the line is "--boundary" or "--boundary--" (blanks after it allowed).
bool IsBoundary(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--") return false;
  if (line.substr(2, boundary.size()) != boundary) return false;
  return Trimmed(line.substr(2 + boundary.size())).empty() || line.substr(2 + boundary.size(), 2) == "--";
}

}  // namespace

std::string ContentParameter(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past the ";"
    const size_t equals = value.find_first_of("=;", i);
    if (equals == std::string_view::npos) break;
    if (value[equals] == ';') {  // a parameter without value
      i = equals;
      continue;
    }
    const std::string key = Lower(Trimmed(value.substr(i, equals - i)));
    size_t j = equals + 1;
    while (j < value.size() && IsBlank(value[j])) ++j;
    std::string found;
    if (j < value.size() && value[j] == '"') {
      const size_t close = value.find('"', j + 1);
      found = std::string(value.substr(j + 1, close == std::string_view::npos ? std::string_view::npos : close - j - 1));
      i = close == std::string_view::npos ? std::string_view::npos : value.find(';', close + 1);
    } else {
      const size_t semicolon = value.find(';', j);
      found = std::string(Trimmed(value.substr(j, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - j)));
      i = semicolon;
    }
    if (key == name) return found;
  }
  return {};
}

bool ReadContentFields(std::string_view file, std::vector<ContentField>& fields) {
  LineFile in;
  if (in.Open(file) != 0) return false;
  const bool ok = ReadHeader(in, fields);
  in.Close();
  for (ContentField& field : fields) field.value = DecodeEncodedWords(Trimmed(field.value));
  return ok;
}

bool ReadFirstBodyPart(std::string_view file, size_t limit, bool has_header, std::string& body) {
  body.clear();
  LineFile in;
  if (in.Open(file) != 0) return false;
  std::vector<ContentField> fields;
  if (has_header && !ReadHeader(in, fields)) return false;
  PartKind kind = KindOf(fields);
  if (!has_header) kind.type = "application/octet-stream";  // as it stands
  std::string line;
  // Into the first part, as deep as the multiparts go.
  std::string boundary;
  while (kind.type.compare(0, 10, "multipart/") == 0 && !kind.boundary.empty()) {
    boundary = kind.boundary;
    bool found = false;
    while (!in.AtEnd()) {
      if (in.ReadLine(line) != 0) return false;
      if (IsBoundary(line, boundary)) {
        found = true;
        break;
      }
    }
    if (!found) return true;  // no part: an empty body
    fields.clear();
    if (!ReadHeader(in, fields)) return false;
    kind = KindOf(fields);
  }
  // The part's raw lines, as many as its decoding can need for `limit` bytes.
  const size_t raw_limit = limit * 4 + 4096;
  std::string raw;
  while (!in.AtEnd() && raw.size() < raw_limit) {
    if (in.ReadLine(line) != 0) return false;
    if (!boundary.empty() && IsBoundary(line, boundary)) break;
    raw += line;
    raw += '\n';
  }
  in.Close();
  const bool text = kind.type.empty() || kind.type.compare(0, 5, "text/") == 0;
  std::string decoded;
  if (text && kind.encoding == "base64") {
    AppendBase64Decoded(raw, decoded);
  } else if (text && kind.encoding == "quoted-printable") {
    AppendQuotedPrintableDecoded(raw, false, decoded);
  } else {
    decoded = std::move(raw);
  }
  if (decoded.size() > limit) decoded.resize(limit);
  if (!text) {
    body = std::move(decoded);
    return true;
  }
  AppendUtf8(TextCodeOfLabel(kind.charset), decoded, body);
  return true;
}

}  // namespace pv
