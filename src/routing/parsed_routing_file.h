// The routing file read once per run and kept as parsed lines, which every
// rule run of the run walks: once per message, once per recipient in
// per-recipient mode, once per nested FORWARD run and per re-routed report.
//
// The file is read lazily, as far as the rule runs need it: a run that ends
// at the end of its block leaves the rest unread until a later run asks for
// a line there, so the lines after the processed part are neither read nor
// checked, as when every run read the file from its start. A line keeps what
// the reader gave (number, status, keyword, value) and what its keyword
// makes of the value, worked out once: upper-cased text, the action, XLAT
// and SIZE codes (and whether the value is of its form), the FROM and TO
// patterns split at their "@", the words of an ALIAS group. Nothing is
// reported while reading: a malformed line, an unknown keyword and a read
// error are reported by the run that reaches the line, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/lists.h"
#include "routing/address_patterns.h"
#include "routing/rule_file.h"

namespace pv {

// A FROM or TO line's words in order: runs of plain patterns, and the list
// files that the words with "%" name (upper-cased, without the "%").
struct PatternPiece {
  PatternGroup patterns;  // when list_file is empty
  std::string list_file;
};

// A text of a parsed line, of at most 255 bytes: held by the parsed file
// (its length in the byte before it), valid as long as the parsed file
// lives. Empty by default.
class LineText {
 public:
  LineText() = default;

  size_t size() const { return static_cast<unsigned char>(text_[0]); }
  bool empty() const { return size() == 0; }
  const char* data() const { return text_ + 1; }
  char operator[](size_t i) const { return data()[i]; }
  char back() const { return data()[size() - 1]; }
  std::string_view view() const { return std::string_view(data(), size()); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  friend class ParsedRoutingFile;
  // `text`: the length byte, then the bytes.
  explicit LineText(const char* text) : text_(text) {}

  const char* text_ = "";  // its length byte is the terminating zero
};

// What only some keywords make of a line, apart from the lines' records.
struct RoutingLineExtras {
  AliasGroup alias_group;  // ALIAS without "%": the words, case kept
  ContentCondition condition;  // HEADER, BODY: held when has_condition
  bool has_condition = false;  // HEADER, BODY with a value of their form
  std::string problem;     // HEADER, BODY: what is wrong with the value
};

struct RoutingLine {
  // What every rule run walking the line reads comes first.
  RuleFileReader::Line status = RuleFileReader::Line::kOk;  // never kEnd
  int8_t keyword = kKeywordUnknown;
  bool value_ok = true;    // ACTION, XLAT, SIZE: the value is of its form
  bool value_cut = false;  // the line was cut inside the value's last word
  int32_t code = 0;        // ACTION: the action code (0 = no action name); XLAT: the code; SIZE: the limit
  int32_t number = 0;      // the line number the reader gave (comments and blank lines count)
  // FROM, TO: the words' pieces, shared by the lines of the file with the
  // same upper-cased value (held by the parsed file).
  uint32_t piece_count = 0;
  const PatternPiece* piece_data = nullptr;
  LineText value;
  LineText upper;          // value upper-cased; empty for HEADER and BODY (their condition holds theirs)
  LineText keyword_text;
  std::unique_ptr<RoutingLineExtras> extras;  // ALIAS, HEADER and BODY lines only

  std::span<const PatternPiece> pieces() const { return {piece_data, piece_count}; }
  // ALIAS without "%": the words, case kept; empty for other lines.
  const AliasGroup& alias_group() const;
  // HEADER, BODY: the condition with its compiled pattern; null when the
  // value is not of its form (and for other lines).
  const ContentCondition* condition() const {
    return extras != nullptr && extras->has_condition ? &extras->condition : nullptr;
  }
  // HEADER, BODY, when value_ok is false: what is wrong with the value.
  std::string_view problem() const { return extras != nullptr ? std::string_view(extras->problem) : std::string_view(); }

  // A line that ends a rule run reaching it: malformed, empty value, unknown
  // keyword, or the read error after which the file has no more lines.
  bool faulty() const { return status != RuleFileReader::Line::kOk || keyword == kKeywordUnknown; }
};

// What a rule run walking the file reads of a line, in a small record of its
// own: the steps of a file lie side by side, so that a run over a thousand
// rules touches little memory for the lines it only passes.
struct LineStep {
  const RoutingLine* line = nullptr;
  // FROM, TO: the line's patterns when it names no list file; null otherwise.
  const PatternGroup* patterns = nullptr;
  int32_t code = 0;        // as RoutingLine::code
  int8_t keyword = kKeywordUnknown;
  bool malformed = false;  // the reader's status is not kOk
  bool faulty = false;     // RoutingLine::faulty()
  bool value_ok = true;
};

class ParsedRoutingFile {
 public:
  // Opens the file; one that cannot be opened ends the run ("Error opening
  // config file ").
  explicit ParsedRoutingFile(std::string name);

  const std::string& name() const { return name_; }

  // The significant line at `index` (0 = the first), read when it has not
  // been yet; false past the end of the file. The step's line stays valid
  // for the object's life, while nested runs read further.
  bool At(size_t index, LineStep& step) {
    if (index >= steps_.size() && !ReadUpTo(index)) return false;
    step = steps_[index];
    return true;
  }
  // The number of lines read so far, and the step of one of them, without
  // reading any further.
  size_t LinesRead() const { return steps_.size(); }
  const LineStep& StepAt(size_t index) const { return steps_[index]; }

  // Where a rule run for the block `upper_name` starts its work: the index
  // of the first CONFIG line naming it, or of a faulty line before that
  // (which ends the run), reading as far as needed; the number of lines of
  // the file when there is neither.
  size_t BlockStart(std::string_view upper_name);

  // Ends the run with the fault of `line` (RuleFileError, or the read error).
  [[noreturn]] void Fault(const RoutingLine& line) const;
  // Ends the run with the error of `line`: what is wrong with it.
  [[noreturn]] void Error(const RoutingLine& line, std::string_view what) const;

  // Closes the file: the lines read stay, and no further line is read
  // (At is false past them, and BlockStart ends at them).
  void Close() {
    reader_.Close();
    at_end_ = true;
  }

 private:
  // Reads one more line; false at the end of the file.
  bool ReadOne();
  bool ReadUpTo(size_t index);

  // A new line in the last block of lines, or in a new block when that one
  // is full: a line is never moved.
  RoutingLine& NewLine();
  // FROM, TO: the pieces of the upper-cased value `upper`, split once per
  // distinct value.
  std::span<const PatternPiece> PiecesOf(std::string_view upper);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  // `text` copied into the file's text blocks, its bytes from `upper_from`
  // on upper-cased.
  LineText Keep(std::string_view text, size_t upper_from = SIZE_MAX);
  // The text upper-cased: the text itself when it holds no lower-case
  // letter, else an upper-cased copy.
  LineText KeepUpper(LineText text);

  // The lines of a block after the first, which is made for as many lines
  // as the file's size at the open can hold (up to kMostFirstLines): its
  // room is taken only as far as it is filled.
  static constexpr size_t kBlockLines = 256;
  static constexpr size_t kMostFirstLines = 65536;
  static constexpr size_t kTextBlock = 16384;
  static constexpr int kKeywords = kKeywordBody + 1;

  std::string name_;
  RuleFileReader reader_;
  bool at_end_ = false;
  std::vector<std::vector<RoutingLine>> line_blocks_;
  size_t line_count_ = 0;  // lines read
  // The bytes of the lines' texts, in blocks that are never moved.
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_next_ = nullptr;
  size_t text_left_ = 0;
  LineText keyword_names_[kKeywords];  // each kept at its first line
  std::unordered_map<std::string, std::vector<PatternPiece>, TextHash, std::equal_to<>> pieces_;
  std::vector<LineStep> steps_;  // one per line
  // The first CONFIG line of every block name (upper-cased) read so far.
  std::unordered_map<std::string, size_t> blocks_;
  size_t first_fault_ = SIZE_MAX;
  uint32_t conditions_ = 0;  // HEADER and BODY lines read
};

}  // namespace pv
