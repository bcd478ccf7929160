// Configuration-style reading on top of LineFile.
//
// A LineReader turns a file into significant lines or key/value pairs:
// comments (from the first "#" or ";") are cut off, blank lines skipped,
// blanks normalised by the options. Its status tells a delivered line (0), a
// line without separator (254), the end of the file (255) or a file error
// (any other number) apart; the status sticks until TakeStatus clears it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "frame/text.h"
#include "message/line_file.h"

namespace pv {

// Removes everything from the first "#" or ";" to the end.
void StripComment(Str& s);
// Replaces each run of blanks and tabs by one blank (nothing is trimmed).
void CollapseBlanks(Str& s);
// Splits at the first "=" anywhere, else at the first ":"; false when the line
// has neither (key and value untouched).
bool SplitKeyValue(std::string_view line, Str& key, Str& value);

class LineReader {
 public:
  static constexpr uint32_t kReadOk = 0;
  static constexpr uint32_t kNoSeparator = 254;
  static constexpr uint32_t kEndOfFile = 255;

  static constexpr uint8_t kCollapseBlanks = 1;
  static constexpr uint8_t kUpperCase = 2;
  static constexpr uint8_t kTrimBlanks = 4;

  static constexpr uint64_t kAnySize = UINT64_MAX;

  // Opens the file read-only with sharing allowed. The reader exists even when
  // the open failed: its status then holds the error number. What is no
  // regular file is refused with 5 (as LineFile::Open refuses it), a file of
  // more than max_size bytes with 8.
  static std::unique_ptr<LineReader> Open(std::string_view name, uint64_t max_size = kAnySize);

  void SetOptions(uint8_t options) { options_ = options & 7; }
  // The next line as read.
  uint32_t ReadRawLine(Str& line);
  // The next significant line, comments cut, normalised per the options.
  uint32_t ReadTextLine(Str& line);
  // The next significant line split into key (always collapsed, trimmed and
  // upper-cased) and value (normalised per the options). A line without
  // separator gives kNoSeparator, the whole line as its key and no value.
  uint32_t ReadKeyValue(Str& key, Str& value);
  uint32_t TakeStatus() {
    uint32_t s = status_;
    status_ = 0;
    return s;
  }
  int32_t LineNumber() const { return line_number_; }
  // The file's size when it was opened; UINT64_MAX when it is not known.
  uint64_t SizeAtOpen() const { return file_.SizeAtOpen(); }
  // The open refused the file for being larger than max_size.
  bool TooLarge() const { return too_large_; }
  const Str& LastRawLine() const { return last_raw_line_; }
  // The line read last was cut at 255 bytes inside a word: no comment began
  // before the cut, the last byte kept is no blank and the first byte dropped
  // no blank and no comment mark, so the last word delivered is not whole.
  bool LastValueCut() const { return value_cut_; }
  void Close() { file_.Close(); }

 private:
  void Normalise(Str& text) const;
  // The next line as read, into last_raw_line_; the status.
  uint32_t ReadRawLineInto();

  LineFile file_;
  uint32_t status_ = 0;
  int32_t line_number_ = 0;
  Str last_raw_line_;
  uint8_t options_ = 7;
  bool too_large_ = false;
  bool value_cut_ = false;
};

}  // namespace pv
