/*
 * Turns the routing file into records that rule runs can walk repeatedly. At and BlockStart ask
 * for lines, and ReadOne takes the next one from the reader, copies its texts into blocks, lets
 * Prepare interpret the value and appends a LineStep. While reading, it also notes the first line
 * of each block and the first faulty line, from which BlockStart answers. Steps, lines and pieces
 * refer to each other by raw pointers, so the storage behind them must stay in place for the
 * object's life.
 */
#include "routing/parsed_routing_file.h"

#include <cstring>

#include "message/charset.h"
#include "message/text_operations.h"
#include "settings/config_problem.h"
#include "settings/main_config.h"

namespace pv {

namespace {

// FROM and TO: the value upper-cased, split into words; a word beginning
// with "%" names a pattern file.
std::vector<PatternPiece> SplitPatterns(std::string_view upper) {
  // The order of the words is kept across pieces: "A@X B@Y %LIST C@Z" gives the patterns A@X and
  // B@Y, then the list file LIST, then the pattern C@Z.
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
    // A plain word joins the run before it; after a list file, or at the start, a new run has to
    // be opened.
    if (pieces.empty() || !pieces.back().list_file.empty()) pieces.emplace_back();
    pieces.back().patterns.emplace_back(word.view());
  }
  return pieces;
}

}  // namespace

std::span<const PatternPiece> ParsedRoutingFile::PiecesOf(std::string_view upper) {
  // Lines keep pointers into the vector returned here. That holds because an unordered_map does
  // not move its elements when it grows, and because an entry is not changed once it is stored.
  auto found = pieces_.find(upper);
  if (found == pieces_.end()) found = pieces_.emplace(std::string(upper), SplitPatterns(upper)).first;
  return found->second;
}

namespace {

// What the keyword makes of the value, worked out once, but for the
// upper-cased value (given) and the FROM and TO pieces; `conditions` counts
// the HEADER and BODY conditions read so far.
void Prepare(RoutingLine& line, std::string_view upper, uint32_t& conditions) {
  switch (line.keyword) {
    case kKeywordAction:
      line.code = LookupAction(upper);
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
      line.extras = std::make_unique<RoutingLineExtras>();
      ContentCondition& condition = line.extras->condition;
      line.value_ok = ParseContentCondition(line.keyword, line.value.view(), condition, line.extras->problem);
      // The slot is taken even when the value is malformed, so the numbers follow the HEADER and
      // BODY lines in file order; it indexes the message's condition_results.
      condition.slot = conditions++;
      line.extras->has_condition = line.value_ok;
      break;
    }
    case kKeywordAlias:
      // The first byte is read without a length check, which relies on Prepare being called only
      // for lines of status kOk.
      if (line.value[0] != '%') {
        line.extras = std::make_unique<RoutingLineExtras>();
        Str rest = line.value.view();
        Str word;
        while (NextWord(rest, word)) line.extras->alias_group.Add(word);
      }
      break;
    default:
      break;
  }
}

}  // namespace

const AliasGroup& RoutingLine::alias_group() const {
  static const AliasGroup kNoWords;
  return extras != nullptr ? extras->alias_group : kNoWords;
}

// name_ is declared before reader_ and so is initialised first; it copies the name before the
// reader's argument moves it away.
ParsedRoutingFile::ParsedRoutingFile(std::string name) : name_(name), reader_(std::move(name)) {
  // A significant line takes at least three bytes ("K=v" and its end).
  const uint64_t size = reader_.SizeAtOpen();
  // A file of 3000 bytes gets room for 1001 lines, an unknown size 256, and one of 196608 bytes or
  // more 65536. The added one keeps the room above zero for an empty file.
  const size_t most = size == UINT64_MAX  ? kBlockLines
                      : size / 3 >= kMostFirstLines ? kMostFirstLines
                                                    : static_cast<size_t>(size / 3 + 1);
  // The first block must exist from here on, since NewLine looks at the last block without
  // checking that there is one.
  line_blocks_.emplace_back().reserve(most);
  steps_.reserve(most);
}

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
  RoutingLine& line = NewLine();
  try {
    line.status = status;
    // A known keyword's text is its name, kept once.
    if (keyword == kKeywordUnknown) {
      line.keyword_text = Keep(keyword_text.view());
    } else {
      if (keyword_names_[keyword].empty()) keyword_names_[keyword] = Keep(keyword_text.view());
      line.keyword_text = keyword_names_[keyword];
    }
    line.value = Keep(value.view());
    line.number = reader_.LineNumber();
    line.keyword = keyword;
    line.value_cut = reader_.ValueCut();
    // Malformed lines keep their texts and number for the later error message, but their value is
    // not interpreted.
    if (line.status == RuleFileReader::Line::kOk) {
      // A HEADER or BODY line's condition holds all its line is read for.
      if (keyword != kKeywordHeader && keyword != kKeywordBody) line.upper = KeepUpper(line.value);
      Prepare(line, line.upper.view(), conditions_);
      if (line.keyword == kKeywordFrom || line.keyword == kKeywordTo) {
        const std::span<const PatternPiece> pieces = PiecesOf(line.upper.view());
        line.piece_data = pieces.data();
        line.piece_count = static_cast<uint32_t>(pieces.size());
      }
    }
  } catch (...) {
    line_blocks_.back().pop_back();  // a line is kept with its step or not at all
    throw;
  }
  if (line.status == RuleFileReader::Line::kReadError) at_end_ = true;  // nothing can be read after it
  const size_t index = line_count_++;
  if (line.faulty()) {
    if (first_fault_ == SIZE_MAX) first_fault_ = index;
  } else if (line.keyword == kKeywordConfig) {
    // emplace leaves an existing entry alone, so when a block name occurs twice the first CONFIG
    // line counts.
    blocks_.emplace(line.upper.str(), index);
  }
  const RoutingLine& kept = line;
  LineStep step;
  step.line = &kept;
  // The shortcut is set only for a single run of plain patterns; with a list file among the words
  // the pointer stays null and the pieces must be walked.
  if (kept.piece_count == 1 && kept.piece_data[0].list_file.empty()) step.patterns = &kept.piece_data[0].patterns;
  step.code = kept.code;
  step.keyword = kept.keyword;
  step.malformed = kept.status != RuleFileReader::Line::kOk;
  step.faulty = kept.faulty();
  step.value_ok = kept.value_ok;
  steps_.push_back(step);
  return true;
}

RoutingLine& ParsedRoutingFile::NewLine() {
  // Growing a full vector would move its lines and break the pointers held by the steps, so a new
  // block is opened instead. When the outer vector grows, it moves only the blocks' handles, and
  // the lines stay where they are.
  if (line_blocks_.back().size() == line_blocks_.back().capacity()) {
    std::vector<RoutingLine> block;
    block.reserve(kBlockLines);
    line_blocks_.push_back(std::move(block));
  }
  return line_blocks_.back().emplace_back();
}

LineText ParsedRoutingFile::Keep(std::string_view text, size_t upper_from) {
  if (text.empty()) return LineText();
  // The length has to fit in one byte, so a longer text is cut to 255 bytes. "ALL" takes four
  // bytes: the length 3, then the letters.
  const size_t size = text.size() < 255 ? text.size() : 255;
  // A text is not split over two blocks: the rest of the old block is given up. At most 256 bytes
  // are needed, so a new block has room for it.
  if (size + 1 > text_left_) {
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    text_next_ = text_blocks_.back().get();
    text_left_ = kTextBlock;
  }
  char* kept = text_next_;
  kept[0] = static_cast<char>(static_cast<unsigned char>(size));
  std::memcpy(kept + 1, text.data(), size);
  // With the default upper_from of SIZE_MAX the loop does not run and the text keeps its case.
  for (size_t i = upper_from; i < size; ++i) kept[1 + i] = UpperChar(kept[1 + i]);
  text_next_ += size + 1;
  text_left_ -= size + 1;
  return LineText(kept);
}

LineText ParsedRoutingFile::KeepUpper(LineText text) {
  const std::string_view view = text.view();
  size_t first = 0;
  while (first < view.size() && !(view[first] >= 'a' && view[first] <= 'z')) ++first;
  if (first == view.size()) return text;  // upper-case already: the same bytes
  // The bytes before the first lower-case letter need no change: for "Joe" the conversion starts
  // at index 1.
  return Keep(view, first);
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
    // The lower index wins: with the block at 9 and a fault at 4 the run starts at 4 and ends
    // there; with the fault at 12 it starts at 9.
    if (found != blocks_.end()) return found->second < first_fault_ ? found->second : first_fault_;
    // The name is not among the lines read, so a CONFIG line for it could only come after this
    // fault, and reading on would change nothing.
    if (first_fault_ != SIZE_MAX) return first_fault_;
    if (!ReadOne()) return line_count_;
  }
}

void ParsedRoutingFile::Fault(const RoutingLine& line) const {
  // Error does not return, so its cases need no break. A line of status kOk gets past the switch,
  // and its fault is then the unknown keyword.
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
