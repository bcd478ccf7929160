#include "routing/parsed_routing_file.h"

#include "message/charset.h"
#include "message/text_operations.h"
#include "settings/config_problem.h"
#include "settings/main_config.h"

namespace pv {

namespace {

// FROM and TO: the value upper-cased, split into words; a word beginning
// with "%" names a pattern file.
std::vector<PatternPiece> SplitPatterns(std::string_view upper) {
  std::vector<PatternPiece> pieces;
  Str rest = upper;
  Str word;
  while (NextWord(rest, word)) {
    if (!word.empty() && word[0] == '%') {
      PatternPiece piece;
      piece.list_file = word.view().substr(1);
      pieces.push_back(std::move(piece));
      continue;
    }
    if (pieces.empty() || !pieces.back().list_file.empty()) pieces.emplace_back();
    pieces.back().patterns.emplace_back(word.view());
  }
  return pieces;
}

}  // namespace

std::span<const PatternPiece> ParsedRoutingFile::PiecesOf(std::string_view upper) {
  auto found = pieces_.find(upper);
  if (found == pieces_.end()) found = pieces_.emplace(std::string(upper), SplitPatterns(upper)).first;
  return found->second;
}

namespace {

// What the keyword makes of the value, worked out once, but for the FROM
// and TO pieces; `conditions` counts the HEADER and BODY conditions read so
// far.
void Prepare(RoutingLine& line, uint32_t& conditions) {
  line.upper = UpperStr(line.value.view());
  switch (line.keyword) {
    case kKeywordAction:
      line.code = LookupAction(line.upper);
      line.value_ok = line.code != 0;
      break;
    case kKeywordXlat: {
      XlatCode code = kXlatNotSet;
      line.value_ok = ParseXlatName(line.value.view(), code);
      line.code = code;
      break;
    }
    case kKeywordSize: {
      int32_t limit = 0;
      line.value_ok = ParseSizeLimit(line.value.view(), limit);
      line.code = limit;
      break;
    }
    case kKeywordDuplicates: {
      bool drop = false;
      line.value_ok = ParseDuplicates(line.value.view(), drop);
      line.code = drop ? 1 : 0;
      break;
    }
    case kKeywordHeader:
    case kKeywordBody: {
      auto condition = std::make_shared<ContentCondition>();
      line.value_ok = ParseContentCondition(line.keyword, line.value.view(), *condition, line.problem);
      condition->slot = conditions++;
      if (line.value_ok) line.condition = std::move(condition);
      break;
    }
    case kKeywordAlias:
      if (line.value[0] != '%') {
        Str rest = line.value.view();
        Str word;
        while (NextWord(rest, word)) line.alias_group.Add(word);
      }
      break;
    default:
      break;
  }
}

}  // namespace

ParsedRoutingFile::ParsedRoutingFile(std::string name) : name_(name), reader_(std::move(name)) {}

bool ParsedRoutingFile::ReadOne() {
  if (at_end_) return false;
  int keyword = kKeywordUnknown;
  Str keyword_text, value;
  const RuleFileReader::Line status = reader_.Read(keyword, keyword_text, value);
  if (status == RuleFileReader::Line::kEnd) {
    at_end_ = true;
    return false;
  }
  // Made where it is kept: a line is never moved.
  RoutingLine& line = NextSlot();
  line.status = status;
  line.keyword_text = keyword_text;
  line.value = value;
  line.number = reader_.LineNumber();
  line.keyword = keyword;
  line.value_cut = reader_.ValueCut();
  if (line.status == RuleFileReader::Line::kReadError) at_end_ = true;  // nothing can be read after it
  if (line.status == RuleFileReader::Line::kOk) {
    try {
      Prepare(line, conditions_);
      if (line.keyword == kKeywordFrom || line.keyword == kKeywordTo) line.pieces = PiecesOf(line.upper.view());
    } catch (...) {
      line = RoutingLine();  // a line is kept with its step or not at all
      throw;
    }
  }
  const size_t index = line_count_++;
  if (line.faulty()) {
    if (first_fault_ == SIZE_MAX) first_fault_ = index;
  } else if (line.keyword == kKeywordConfig) {
    blocks_.emplace(line.upper.str(), index);
  }
  const RoutingLine& kept = line;
  LineStep step;
  step.line = &kept;
  if (kept.pieces.size() == 1 && kept.pieces[0].list_file.empty()) step.patterns = &kept.pieces[0].patterns;
  step.code = kept.code;
  step.keyword = kept.keyword;
  step.malformed = kept.status != RuleFileReader::Line::kOk;
  step.faulty = kept.faulty();
  step.value_ok = kept.value_ok;
  steps_.push_back(step);
  return true;
}

RoutingLine& ParsedRoutingFile::NextSlot() {
  if (line_count_ == line_blocks_.size() * kBlockLines) {
    line_blocks_.push_back(std::make_unique<RoutingLine[]>(kBlockLines));
  }
  return line_blocks_.back()[line_count_ % kBlockLines];
}

bool ParsedRoutingFile::ReadUpTo(size_t index) {
  while (index >= line_count_) {
    if (!ReadOne()) return false;
  }
  return true;
}

size_t ParsedRoutingFile::BlockStart(std::string_view upper_name) {
  for (;;) {
    auto found = blocks_.find(std::string(upper_name));
    if (found != blocks_.end()) return found->second < first_fault_ ? found->second : first_fault_;
    if (first_fault_ != SIZE_MAX) return first_fault_;
    if (!ReadOne()) return line_count_;
  }
}

void ParsedRoutingFile::Fault(const RoutingLine& line) const {
  switch (line.status) {
    case RuleFileReader::Line::kReadError:
      reader_.ReadError();
      break;
    case RuleFileReader::Line::kNoSeparator:
      Error(line, kNoSeparatorProblem);
    case RuleFileReader::Line::kEmptyValue:
      Error(line, "empty value");
    default:
      break;
  }
  Error(line, UnknownKeywordProblem(line.keyword_text.view()));
}

void ParsedRoutingFile::Error(const RoutingLine& line, std::string_view what) const {
  RuleFileError(name_, line.number, line.keyword_text.view(), what);
}

}  // namespace pv
