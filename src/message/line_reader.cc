#include "message/line_reader.h"

#include <cstring>

namespace pv {

void StripComment(Str& s) {
  const char* bytes = s.data();
  size_t end = s.size();
  if (const void* hash = std::memchr(bytes, '#', end)) end = static_cast<size_t>(static_cast<const char*>(hash) - bytes);
  if (const void* semi = std::memchr(bytes, ';', end)) end = static_cast<size_t>(static_cast<const char*>(semi) - bytes);
  s.truncate(end);
}

void CollapseBlanks(Str& s) {
  const size_t n = s.size();
  // The bytes before the first tab or run of blanks stay as they are.
  size_t i = 0;
  while (i < n && s[i] != '\t' && !(s[i] == ' ' && i + 1 < n && (s[i + 1] == ' ' || s[i + 1] == '\t'))) ++i;
  if (i == n) return;
  size_t out = i;
  bool in_run = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      if (!in_run) s[out++] = ' ';
      in_run = true;
    } else {
      s[out++] = c;
      in_run = false;
    }
  }
  s.truncate(out);
}

namespace {

// Trims the text and upper-cases it, in place.
void TrimUpper(Str& s) {
  const std::string_view trimmed = TrimView(s);
  const size_t from = static_cast<size_t>(trimmed.data() - s.data());
  for (size_t i = 0; i < trimmed.size(); ++i) s[i] = UpperChar(s[from + i]);
  s.truncate(trimmed.size());
}

}  // namespace

bool SplitKeyValue(std::string_view line, Str& key, Str& value) {
  size_t at = line.find('=');
  if (at == std::string_view::npos) at = line.find(':');
  if (at == std::string_view::npos) return false;
  key = line.substr(0, at);
  value = line.substr(at + 1);
  return true;
}

std::unique_ptr<LineReader> LineReader::Open(std::string_view name, uint64_t max_size) {
  auto reader = std::make_unique<LineReader>();
  reader->status_ = reader->file_.Open(name, LineFile::kReaderMode);
  if (reader->status_ == 0 && max_size != kAnySize) {
    uint64_t size = 0;
    os::ErrorCode e = reader->file_.QuerySize(size);
    if (e == 0 && size > max_size) {
      e = os::kNotEnoughMemory;
      reader->too_large_ = true;
    }
    if (e != 0) {
      reader->file_.Close();
      reader->status_ = e;
    }
  }
  return reader;
}

void LineReader::Normalise(Str& text) const {
  if (options_ & kCollapseBlanks) CollapseBlanks(text);
  if (options_ & kTrimBlanks) text = TrimView(text);
  if (options_ & kUpperCase) text = UpperStr(text);
}

uint32_t LineReader::ReadRawLine(Str& line) {
  if (file_.AtEnd()) {
    status_ = kEndOfFile;
    return status_;
  }
  status_ = file_.ReadLine(line);
  value_cut_ = false;
  if (status_ == 0) {
    last_raw_line_ = line;
    const char dropped = file_.FirstDroppedByte();
    const char kept = line.empty() ? ' ' : line[line.size() - 1];
    value_cut_ = file_.LastLineCut() && line.view().find_first_of("#;") == std::string_view::npos &&
                 kept != ' ' && kept != '\t' && dropped != ' ' && dropped != '\t' && dropped != '#' &&
                 dropped != ';';
  }
  ++line_number_;
  return status_;
}

uint32_t LineReader::ReadTextLine(Str& line) {
  for (;;) {
    if (ReadRawLine(line) != 0) return status_;
    StripComment(line);
    Normalise(line);
    if (!line.empty()) return 0;
  }
}

uint32_t LineReader::ReadKeyValue(Str& key, Str& value) {
  Str line;
  for (;;) {
    if (ReadRawLine(line) != 0) return status_;
    StripComment(line);
    // Blank once collapsed and trimmed: nothing but bytes up to 32.
    bool blank = true;
    for (size_t i = 0; i < line.size() && blank; ++i) blank = static_cast<unsigned char>(line[i]) <= 32;
    if (!blank) break;
  }
  if (!SplitKeyValue(line, key, value)) {
    // The whole line stands for the key in messages about it.
    key = line;
    CollapseBlanks(key);
    TrimUpper(key);
    value.clear();
    status_ = kNoSeparator;
    return status_;
  }
  CollapseBlanks(key);
  TrimUpper(key);
  Normalise(value);
  return 0;
}

}  // namespace pv
