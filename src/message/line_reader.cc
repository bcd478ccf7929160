#include "message/line_reader.h"

#include <array>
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
  if (ReadRawLineInto() == 0) line = last_raw_line_;
  return status_;
}

uint32_t LineReader::ReadRawLineInto() {
  if (file_.AtEnd()) {
    status_ = kEndOfFile;
    return status_;
  }
  Str& line = last_raw_line_;
  status_ = file_.ReadLine(line);
  value_cut_ = false;
  if (status_ == 0) {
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

namespace {

// What CollapseBlanks and then TrimView (and UpperChar when asked) make of
// `text`, in one pass, written to `out` (room for text.size() bytes); its
// length. Each run of blanks and tabs becomes one blank, which at either end
// is trimmed with the other bytes up to 32.
template <bool kUpper>
size_t CollapseTrim(std::string_view text, char* out) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= 32) ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  size_t n = 0;
  for (size_t i = start; i < end;) {
    const char c = text[i++];
    if (c != ' ' && c != '\t') {
      out[n++] = kUpper ? UpperChar(c) : c;
      continue;
    }
    out[n++] = ' ';
    while (text[i] == ' ' || text[i] == '\t') ++i;  // the run ends before `end`: the text is trimmed
  }
  return n;
}

// The text collapsed and trimmed in place of what `into` held.
void AssignCollapsed(Str& into, std::string_view text, bool upper) {
  const size_t n = upper ? CollapseTrim<true>(text, into.data()) : CollapseTrim<false>(text, into.data());
  into = std::string_view(into.data(), n);
}

// The bytes that end a run of ordinary ones for ReadKeyValue: the comment
// marks and the separators.
constexpr auto kMarks = [] {
  std::array<bool, 256> marks{};
  for (unsigned char c : {'#', ';', '=', ':'}) marks[c] = true;
  return marks;
}();

}  // namespace

uint32_t LineReader::ReadKeyValue(Str& key, Str& value) {
  // The line is read where LastRawLine keeps it; one pass finds the
  // comment's start, the first "=" and ":" before it, and whether any byte
  // before it is more than a blank.
  size_t end = 0;
  size_t equals = SIZE_MAX;
  size_t colon = SIZE_MAX;
  for (;;) {
    if (ReadRawLineInto() != 0) return status_;
    const char* bytes = last_raw_line_.data();
    end = last_raw_line_.size();
    equals = SIZE_MAX;
    colon = SIZE_MAX;
    for (size_t i = 0;; ++i) {
      while (i < end && !kMarks[static_cast<unsigned char>(bytes[i])]) ++i;
      if (i == end) break;
      const char c = bytes[i];
      if (c == '#' || c == ';') {
        end = i;
        break;
      }
      size_t& first = c == '=' ? equals : colon;
      if (first == SIZE_MAX) first = i;
    }
    // A separator is more than a blank; without one, a byte above 32 is
    // looked for.
    if (equals != SIZE_MAX || colon != SIZE_MAX) break;
    bool blank = true;
    for (size_t i = 0; i < end && blank; ++i) blank = static_cast<unsigned char>(bytes[i]) <= 32;
    if (!blank) break;
  }
  const std::string_view line = last_raw_line_.view().substr(0, end);
  const size_t at = equals != SIZE_MAX ? equals : colon;
  if (at == SIZE_MAX) {
    // The whole line stands for the key in messages about it.
    AssignCollapsed(key, line, true);
    value.clear();
    status_ = kNoSeparator;
    return status_;
  }
  AssignCollapsed(key, line.substr(0, at), true);
  if ((options_ & (kCollapseBlanks | kTrimBlanks)) == (kCollapseBlanks | kTrimBlanks)) {
    AssignCollapsed(value, line.substr(at + 1), (options_ & kUpperCase) != 0);
  } else {
    value = line.substr(at + 1);
    Normalise(value);
  }
  return 0;
}

}  // namespace pv
