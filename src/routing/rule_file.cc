/*
 * Turns the text of the routing file into keyword numbers, action codes, size limits and compiled
 * conditions, and words the errors for lines that do not fit. The reader passes each line from
 * LineReader through Read, which classifies it; NextLine and Next are layers over Read that turn
 * more of the outcomes into fatal errors. Value parsing is separate from reading: the reader hands
 * out the value as text, and the parse functions are called on it afterwards. The problem texts
 * come from running those same parsers again, so a message cannot disagree with what is accepted.
 */
#include "routing/rule_file.h"

#include <vector>

#include "frame/fatal.h"
#include "frame/nearest_word.h"
#include "message/charset.h"
#include "settings/config_problem.h"
#include "settings/main_config.h"

namespace pv {

namespace {

// The keywords (1 to 10) and the action names (11 to 20, action code =
// position - 10), as one vocabulary.
constexpr std::string_view kVocabulary[] = {
    "CONFIG", "FROM",   "TO",     "ACTION",  "TARGET",  "STOP",    "MASQUERADE",
    "ALIAS",  "XLAT",   "SIZE",   "POP3",    "EXEC",    "SPOOL",   "SPOOL1",
    "SPOOL2", "SPOOL3", "SENDSEM", "FORWARD", "SPOOL4", "WSPOOL",
};

// Keywords beyond the first ten, after the action names.
constexpr std::string_view kDuplicatesKeyword = "DUPLICATES";
constexpr std::string_view kHeaderKeyword = "HEADER";
constexpr std::string_view kBodyKeyword = "BODY";

// Positions count from 1 and both ends are included, so 0 is free to mean "not found". The order
// of the table has to match both enums.
int Lookup(std::string_view upper, int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (kVocabulary[i - 1] == upper) return i;
  }
  return 0;
}

}  // namespace

// The three later keywords are compared first because their numbers, 11 to 13, are positions of
// action names in the table. Stopping the table search at 10 keeps an action name such as "EXEC"
// from passing as a keyword.
int LookupKeyword(std::string_view upper) {
  if (upper == kDuplicatesKeyword) return kKeywordDuplicates;
  if (upper == kHeaderKeyword) return kKeywordHeader;
  if (upper == kBodyKeyword) return kKeywordBody;
  return Lookup(upper, 1, 10);
}

// "SPOOL" stands at position 13 and so gives 3, which is kActionSpool.
int LookupAction(std::string_view upper) {
  int position = Lookup(upper, 11, 20);
  return position == 0 ? 0 : position - 10;
}

// `limit` is written only when the value is accepted; a plain "0" gives the same limit as "*".
bool ParseSizeLimit(std::string_view value, int32_t& limit) {
  std::string upper = UpperCase(value);
  if (upper == "*") {
    limit = 0;
    return true;
  }
  if (upper.empty()) return false;
  char last = upper.back();
  int32_t number = 0;
  if (last >= '0' && last <= '9') {
    if (!StrToLong(upper, number)) return false;
    limit = number;
    return true;
  }
  // "2m" was upper-cased above, so it ends in M and gives 2 * 1048576 = 2097152. Another last
  // character leaves the factor 0 and the value is refused.
  int64_t factor = last == 'K' ? 1024 : last == 'M' ? 1048576 : 0;
  if (factor == 0) return false;
  if (!StrToLong(std::string_view(upper).substr(0, upper.size() - 1), number)) return false;
  // The limit is held in 32 bits, as it always was.
  limit = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(number) * factor));
  return true;
}

// "!X-Spam-Flag yes" for HEADER gives negated, field "X-Spam-Flag" and pattern "yes". For "*" only
// `body` and `clears` are set and the matcher stays uncompiled, so callers must test `clears`
// before matching.
bool ParseContentCondition(int keyword, std::string_view value, ContentCondition& condition,
                           std::string& what) {
  condition.body = keyword == kKeywordBody;
  if (value == "*") {
    condition.clears = true;
    return true;
  }
  if (!value.empty() && value.front() == '!') {
    condition.negated = true;
    value.remove_prefix(1);
  }
  if (!condition.body) {
    // Only the first blank separates name and pattern; later blanks belong to the pattern.
    const size_t blank = value.find(' ');
    condition.field = value.substr(0, blank);
    if (blank == std::string_view::npos || condition.field.empty() || blank + 1 >= value.size()) {
      what = "HEADER needs a field name and a pattern after it";
      return false;
    }
    for (char c : condition.field) {
      // The cast keeps bytes from 128 up out of this test; where char is signed they would be
      // negative and count as below 33.
      if (c == ':' || static_cast<unsigned char>(c) < 33 || c == 127) {
        what = Quoted(condition.field) + " is no field name";
        return false;
      }
    }
    value = value.substr(blank + 1);
  }
  // Only BODY can get here with nothing left, for instance from "!" alone; a HEADER without a
  // pattern was refused above.
  if (value.empty()) {
    what = "BODY needs a pattern";
    return false;
  }
  condition.pattern = value;
  condition.field_key = UpperCase(condition.field);
  std::string error;
  // A BODY pattern meets a long text at once: it is JIT-compiled now.
  if (!condition.matcher.Compile(value, error, condition.body)) {
    what = "pattern " + Quoted(value) + " does not compile: " + error;
    return false;
  }
  return true;
}

// The default name is stored in the settings, so later calls return the same string. It is joined
// to home_dir without a separator, which home_dir must therefore already end with.
const std::string& RoutingFileName(Settings& settings) {
  if (settings.configfile.empty()) settings.configfile = settings.home_dir + "POSTVAN2.CFG";
  return settings.configfile;
}

void RuleFileError(std::string_view file, int32_t line, std::string_view keyword, std::string_view what) {
  ConfigProblem problem{std::string(file), line, std::string(keyword), std::string(what)};
  ConfigLineError("Config file " + std::string(file) + " - error in line " + IntToStr(line).str(),
                  ProblemText(problem));
}

namespace {

// The views point into the constant table and stay valid after the vector is gone.
std::vector<std::string_view> Words(int first, int last) {
  std::vector<std::string_view> words;
  for (int i = first; i <= last; ++i) words.push_back(kVocabulary[i - 1]);
  return words;
}

std::string NotAccepted(std::string_view value, std::string_view accepted) {
  std::string what = Quoted(value);
  what.append(" is not accepted; expected ").append(accepted);
  return what;
}

}  // namespace

// The three keywords outside the table's first ten are added by hand; a new one of that kind must
// be added here too, or it is never suggested.
std::string UnknownKeywordProblem(std::string_view keyword_text) {
  std::string what = "unknown keyword";
  std::vector<std::string_view> keywords = Words(1, 10);
  keywords.push_back(kDuplicatesKeyword);
  keywords.push_back(kHeaderKeyword);
  keywords.push_back(kBodyKeyword);
  std::string_view nearest = NearestWord(keyword_text, keywords);
  if (!nearest.empty()) what.append(" (did you mean ").append(nearest).append("?)");
  return what;
}

std::string ValueProblem(int keyword, std::string_view value) {
  switch (keyword) {
    case kKeywordAction: {
      if (LookupAction(UpperCase(value)) != 0) return {};
      std::string accepted;
      std::string_view nearest = NearestWord(value, Words(11, 20));
      if (!nearest.empty()) accepted.append(nearest).append(" (the nearest); any of ");
      for (std::string_view name : Words(11, 20)) {
        // The first action name gets no comma, so the text runs "SPOOL (the nearest); any of POP3,
        // EXEC, ..." or starts at "POP3" when no name is near.
        if (name != kVocabulary[10]) accepted.append(", ");
        accepted.append(name);
      }
      return NotAccepted(value, accepted);
    }
    case kKeywordXlat: {
      XlatCode code = kXlatNotSet;
      if (ParseXlatName(value, code)) return {};
      return NotAccepted(value, "NONE, NO, 0, ALT, KOI, WIN, ALT-KOI, ALT-WIN, KOI-ALT, KOI-WIN, WIN-ALT or WIN-KOI");
    }
    case kKeywordSize: {
      int32_t limit = 0;
      if (ParseSizeLimit(value, limit)) return {};
      return NotAccepted(value, "*, a number of bytes, or a number followed by K or M");
    }
    case kKeywordDuplicates: {
      bool drop = false;
      if (ParseDuplicates(value, drop)) return {};
      return NotAccepted(value, "KEEP or DROP");
    }
    case kKeywordHeader:
    case kKeywordBody: {
      // The condition is thrown away, so checking a value costs a full compilation of its pattern.
      ContentCondition condition;
      std::string what;
      if (ParseContentCondition(keyword, value, condition, what)) return {};
      return what;
    }
    default:
      return {};
  }
}

RuleFileReader::RuleFileReader(std::string name) : name_(std::move(name)) {
  reader_ = LineReader::Open(name_);
  CheckConfigFileError("Error opening config file " + name_, reader_->TakeStatus());
  reader_->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);
}

// `keyword` is set only for kOk, and even then it is kKeywordUnknown for a word outside the
// vocabulary, which the caller has to check.
RuleFileReader::Line RuleFileReader::Read(int& keyword, Str& keyword_text, Str& value) {
  keyword = kKeywordUnknown;
  if (read_error_ != 0) return Line::kEnd;
  uint32_t status = reader_->ReadKeyValue(keyword_text, value);
  reader_->TakeStatus();
  keyword_text_ = keyword_text;
  // End of file and a missing separator are also reported through the status, so they are sorted
  // out before any other nonzero value is kept as a read error. A kept error makes each later call
  // return kEnd.
  if (status == LineReader::kEndOfFile) return Line::kEnd;
  if (status == LineReader::kNoSeparator) return Line::kNoSeparator;
  if (status != 0) {
    read_error_ = status;
    return Line::kReadError;
  }
  if (value.empty()) return Line::kEmptyValue;
  keyword = LookupKeyword(keyword_text);
  return Line::kOk;
}

RuleFileReader::Line RuleFileReader::NextLine(int& keyword, Str& keyword_text, Str& value) {
  Line line = Read(keyword, keyword_text, value);
  if (line == Line::kReadError) ReadError();
  return line;
}

void RuleFileReader::ReadError() const {
  CheckFileError("Reading file " + name_ + " error", read_error_);
}

// An unknown keyword still returns true, with `keyword` 0. The cases that call Error need no
// break, as it does not return.
bool RuleFileReader::Next(int& keyword, Str& keyword_text, Str& value) {
  switch (NextLine(keyword, keyword_text, value)) {
    case Line::kEnd:
    case Line::kReadError:  // NextLine did not return
      return false;
    case Line::kNoSeparator:
      Error(kNoSeparatorProblem);
    case Line::kEmptyValue:
      Error("empty value");
    case Line::kOk:
      break;
  }
  return true;
}

}  // namespace pv
