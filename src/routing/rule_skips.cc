/*
 * Decides which rule lines can be jumped over and fills two tables by line index, each grown on
 * demand: the state after a TARGET and the nearest stopping line.
 */
#include "routing/rule_skips.h"

namespace pv {

bool SkipMayPass(const LineStep& step) {
  if (step.malformed || step.faulty || !step.value_ok) return false;
  switch (step.keyword) {
    case kKeywordFrom:
    case kKeywordTo:
    case kKeywordAction:
    case kKeywordTarget:
    case kKeywordStop:
    case kKeywordXlat:
    case kKeywordSize:
    case kKeywordDuplicates:
    case kKeywordHeader:
    case kKeywordBody:
      return true;
    default:
      return false;
  }
}

void RuleSkips::Keep(size_t index, std::unique_ptr<RulesInForce> rules) {
  if (index >= after_.size()) after_.resize(index + 1);
  // The first state kept stays; a later one is dropped.
  if (after_[index] == nullptr) after_[index] = std::move(rules);
}

size_t RuleSkips::NextStop(const ParsedRoutingFile& file, size_t index) {
  if (index < next_stop_.size() && next_stop_[index] != 0) return next_stop_[index] - 1;
  const size_t read = file.LinesRead();
  size_t stop = index;
  while (stop < read) {
    const LineStep& step = file.StepAt(stop);
    if (step.keyword == kKeywordTarget || !SkipMayPass(step)) break;
    ++stop;
  }
  // A stop at the end of what is read may move once more lines are read.
  if (stop < read && stop < UINT32_MAX) {
    if (index >= next_stop_.size()) next_stop_.resize(index + 1, 0);
    next_stop_[index] = static_cast<uint32_t>(stop + 1);
  }
  return stop;
}

}  // namespace pv
