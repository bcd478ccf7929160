// What lets a rule run pass over the rules that cannot apply to its message
// without walking their lines: per recipient, a message is routed by one rule
// run after another over the same lines, and most of a long block's rules
// fail on their FROM list, whose verdict the message keeps
// (MessageContext::from_verdicts) after its first run.
//
// What a run holds after a TARGET line, as far as it comes from the lines
// alone (the FROM and TO lists, the HEADER and BODY conditions, the ACTION,
// XLAT, SIZE and DUPLICATES in force), is the same in every run that reaches
// the line: every run of a block starts at its CONFIG line with the same
// state, and only the block's runs walk its lines. It is kept for the TARGET
// lines where a skip can end (the last of a stretch of rules no sender
// matches) the first time a run passes them, so a later run that skips
// ahead to just after one takes it from here.
//
// Which lines a skip may pass is worked out from the lines once: the rule
// lines that never end a run, report a problem, consume a pending MASQUERADE
// or ALIAS or read a list file for the first time (FROM, TO, ACTION, TARGET,
// STOP, SIZE, XLAT, DUPLICATES, HEADER, BODY, with a value of their form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "message/charset.h"
#include "routing/address_patterns.h"
#include "routing/parsed_routing_file.h"
#include "routing/rule_file.h"

namespace pv {

// Whether a skip may pass the line: it neither ends a run, nor reports, nor
// reads a list file for the first time, nor changes anything a rule's
// evaluation consumes.
bool SkipMayPass(const LineStep& step);

// The conditions and the action in force after a TARGET line.
struct RulesInForce {
  PatternList from_patterns;
  PatternList to_patterns;
  std::vector<std::pair<const ContentCondition*, int32_t>> header_conditions;
  std::vector<std::pair<const ContentCondition*, int32_t>> body_conditions;
  int action_code = 0;
  XlatCode rule_xlat = kXlatNotSet;
  int32_t size_limit = 0;
  bool drop_duplicates = false;
};

class RuleSkips {
 public:
  // What is in force after the TARGET line `index`; null when no run has
  // passed it yet.
  const RulesInForce* After(size_t index) const {
    return index < after_.size() ? after_[index].get() : nullptr;
  }
  // Keeps what is in force after the TARGET line `index`, unless it is kept
  // already (it is the same in every run).
  bool Known(size_t index) const { return After(index) != nullptr; }
  void Keep(size_t index, std::unique_ptr<RulesInForce> rules);

  // The first line at or after `index` that is a TARGET or one a skip may
  // not pass; `file`'s number of lines read so far when every line read
  // after `index` may be passed. Looks only at the lines read already.
  size_t NextStop(const ParsedRoutingFile& file, size_t index);

 private:
  std::vector<std::unique_ptr<RulesInForce>> after_;  // by line index
  std::vector<uint32_t> next_stop_;                   // by line index: the stop + 1, 0 = not known
};

}  // namespace pv
