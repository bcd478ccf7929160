// The routing file: its name, its line syntax and its two vocabularies.
//
// Every rule run reads the file from its start. A significant line is
// keyword, separator ("=", else ":"), value; comments from "#" and then ";"
// are cut off; the keyword is collapsed, trimmed and upper-cased, the value
// collapsed and trimmed with its case kept. A line without separator, with an
// empty value or with an unknown keyword ends the run with
// "Config file <name> - error in line <n>"; the fatal report's reason says
// "<name>:<n>: <keyword>: " and what is wrong with the line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/text.h"
#include "message/line_reader.h"
#include "message/regex_matcher.h"
#include "settings/run.h"

namespace pv {

enum RuleKeyword : int {
  kKeywordUnknown = 0,
  kKeywordConfig = 1,
  kKeywordFrom = 2,
  kKeywordTo = 3,
  kKeywordAction = 4,
  kKeywordTarget = 5,
  kKeywordStop = 6,
  kKeywordMasquerade = 7,
  kKeywordAlias = 8,
  kKeywordXlat = 9,
  kKeywordSize = 10,
  kKeywordDuplicates = 11,
  kKeywordHeader = 12,
  kKeywordBody = 13,
};

enum ActionCode : int {
  kActionNone = 0,
  kActionPop3 = 1,
  kActionExec = 2,
  kActionSpool = 3,
  kActionSpool1 = 4,
  kActionSpool2 = 5,
  kActionSpool3 = 6,
  kActionSendSem = 7,
  kActionForward = 8,
  kActionSpool4 = 9,
  kActionWSpool = 10,
};

// Exact lookups on upper-cased text; 0 when the word is not in the table.
int LookupKeyword(std::string_view upper);
int LookupAction(std::string_view upper);

// A SIZE value: "*" (0, no limit), a number of bytes, or a number followed
// directly or after a blank by K or M. False when the value has another form.
bool ParseSizeLimit(std::string_view value, int32_t& limit);

// A HEADER or BODY condition: "HEADER = [!]Name pattern", "BODY =
// [!]pattern", or "*", which clears the rule's conditions of its keyword.
// The pattern is compiled once, when the line is read (message/regex_matcher).
struct ContentCondition {
  bool body = false;
  bool clears = false;   // the value is "*"
  bool negated = false;  // "!": holds when no field (no body text) matches
  // Its place among the conditions of the parsed routing file, which numbers
  // them from 0 as it reads their lines: where a message keeps what the
  // condition came to.
  uint32_t slot = 0;
  std::string_view field;  // HEADER: the field's name as written (in the value)
  std::string field_key;   // HEADER: the name upper-cased
  std::string_view pattern;  // as written (in the value)
  RegexMatcher matcher;
};

// Parses the value of a HEADER or BODY line into a condition as constructed
// (nothing set), whose field and pattern are views of `value`: the value
// must outlive the condition. False, with `what` saying why,
// when it is not of its form or its pattern does not compile (with the
// position PCRE2 gives, counted from the pattern's first byte).
bool ParseContentCondition(int keyword, std::string_view value, ContentCondition& condition,
                           std::string& what);

// The routing file's name: CONFIGFILE, or HomeDir + "POSTVAN2.CFG" when that
// is empty (which then becomes the setting for the rest of the run).
const std::string& RoutingFileName(Settings& settings);

// "Config file <file> - error in line <n>" as a fatal error, whose reason
// is "<file>:<n>: <keyword>: <what>".
[[noreturn]] void RuleFileError(std::string_view file, int32_t line, std::string_view keyword,
                                std::string_view what);

// What is wrong with a line, for the messages about it: an unknown keyword
// (with the nearest keyword when one is near), and the values of ACTION,
// XLAT and SIZE that are not of their forms (with what would be accepted).
// ValueProblem is empty when the value is accepted or the keyword takes any.
std::string UnknownKeywordProblem(std::string_view keyword_text);
std::string ValueProblem(int keyword, std::string_view value);
inline constexpr std::string_view kForwardWithoutAddresses = "FORWARD needs addresses after the block name";

// One pass over the routing file.
class RuleFileReader {
 public:
  enum class Line : uint8_t { kOk, kEnd, kNoSeparator, kEmptyValue, kReadError };

  // Opens the file; a file that cannot be opened is a fatal error.
  explicit RuleFileReader(std::string name);
  // The next significant line; false at the end of the file. Malformed lines
  // and empty values are fatal.
  bool Next(int& keyword, Str& keyword_text, Str& value);
  // The same, but a malformed line or an empty value is returned as such and
  // the reading can go on; only a read error is fatal.
  Line NextLine(int& keyword, Str& keyword_text, Str& value);
  // The same, but a read error is returned as kReadError too (its code in
  // read_error()); after it the file has no further lines.
  Line Read(int& keyword, Str& keyword_text, Str& value);
  uint32_t read_error() const { return read_error_; }
  // The line read last was cut inside its value's last word (LineReader::
  // LastValueCut).
  bool ValueCut() const { return reader_->LastValueCut(); }
  // Ends the run with the read error Read returned (nothing when there was none).
  void ReadError() const;
  int32_t LineNumber() const { return reader_->LineNumber(); }
  // The file's size when it was opened; UINT64_MAX when it is not known.
  uint64_t SizeAtOpen() const { return reader_->SizeAtOpen(); }
  // Ends the run with the error of the line read last; `what` says what is
  // wrong with it.
  [[noreturn]] void Error(std::string_view what) const {
    RuleFileError(name_, LineNumber(), keyword_text_.view(), what);
  }
  const std::string& name() const { return name_; }
  // Closes the file; nothing is read after it.
  void Close() { reader_->Close(); }

 private:
  std::string name_;
  std::unique_ptr<LineReader> reader_;
  Str keyword_text_;  // of the line read last
  uint32_t read_error_ = 0;
};

}  // namespace pv
