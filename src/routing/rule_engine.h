// The rule engine: one rule run over the selected block of the routing file.
//
// The run walks the lines of the routing file as the run's RoutingFiles holds
// them, read once for all rule runs of the run; it starts at the selected
// block's CONFIG line (or at a faulty line before it, which ends the run as
// reading it would).
//
// Condition lines (FROM, TO, SIZE) and modifier lines (MASQUERADE, ALIAS,
// XLAT) accumulate until a TARGET line; there the collected rule is evaluated
// against the message (when anything changed since the last evaluation), its
// working copy is built, and the ACTION in force is carried out on the
// TARGET's value. A run ends at the end of the file, at the next CONFIG line
// or at a STOP right after a TARGET that was carried out, and writes one
// "Cfg=" log line. A message no TARGET handled is reported as
// "Destination unknown.".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/fatal.h"
#include "frame/lists.h"
#include "frame/text.h"
#include "message/address.h"
#include "message/charset.h"
#include "routing/address_patterns.h"
#include "routing/deliveries.h"
#include "routing/message_context.h"
#include "routing/rule_file.h"
#include "settings/run.h"

namespace pv {

// Addresses upper-cased and split at their first "@" (an address without
// one: the whole address and the own domain), for the pattern tests of the
// evaluations of one rule run; made again once the list changed.
struct AddressKeys {
  bool valid = false;
  std::vector<std::pair<std::string, std::string>> keys;  // local part, domain
  void Invalidate() { valid = false; }
};

// One HEADER or BODY condition as an evaluation found it, for the trace and
// the log.
struct ConditionNote {
  const ContentCondition* condition = nullptr;
  int32_t line = 0;
  bool held = false;
  const ConditionResult* result = nullptr;  // in the message context
  bool limit_new = false;  // the match limit was reached by this evaluation's match
};

struct RuleState {
  RuleState() = default;
  RuleState(const RuleState&) = delete;
  RuleState& operator=(const RuleState&) = delete;
  // The run's temporary files go also when a fatal error ends it.
  ~RuleState() {
    working_copy.Erase();
    EraseFile(body_only_file);
  }

  PatternList from_patterns;  // upper-case, held by the parsed routing file and its list files
  PatternList to_patterns;
  bool from_list_closed = false;  // the next FROM line replaces the list
  bool to_list_closed = false;
  // HEADER and BODY conditions (held by the parsed routing file), with the
  // line of each; the first line of the keyword after a TARGET replaces them.
  std::vector<std::pair<const ContentCondition*, int32_t>> header_conditions;
  std::vector<std::pair<const ContentCondition*, int32_t>> body_conditions;
  bool header_list_closed = false;
  bool body_list_closed = false;
  // What the latest evaluation found of them, in the order of their lines
  // (HEADER first); up to the condition that did not hold.
  std::vector<ConditionNote> condition_notes;
  int action_code = 0;
  Str masquerade;
  AliasGroups rule_aliases;
  bool in_block = false;
  // A TARGET before any condition line is evaluated like any other.
  bool conditions_changed = true;
  bool stop_armed = false;
  bool handled = false;
  AddressEntry* matched_sender = nullptr;     // in ctx.senders
  AddressEntry* matched_recipient = nullptr;  // in ctx.route_recipients
  // Of ctx.senders and of the route recipients; a MASQUERADE and a rule's
  // ALIAS invalidate them.
  AddressKeys sender_keys;
  AddressKeys recipient_keys;
  // The senders are those the run started with (no MASQUERADE yet): the
  // FROM verdicts of MessageContext::from_verdicts hold for them.
  bool senders_as_given = true;
  Str sender_address;
  Str recipient_address;    // always holds "@" once a rule applied
  WorkingCopy working_copy;  // this run's own copy, erased with it
  // What the destinations read: the working copy, or the message file itself
  // while the rule leaves the message unchanged.
  std::string delivered_file;
  std::string body_only_file;
  Charset target_charset = kCharsetAlt;
  uint8_t xlat_table = kNoTable;
  // What the latest TARGET came to, and the condition that decided it.
  TargetOutcome outcome = TargetOutcome::kReused;
  std::string_view verdict;
  // DUPLICATES of the main configuration, until the block's own DUPLICATES line.
  bool drop_duplicates = false;
  Str masquerade_applied;   // the MASQUERADE value the latest evaluation used
  Str sender_before_masquerade;
};

void RunRules(Run& run, MessageContext& ctx);

// The most bytes of a field's value (of the text a BODY match covered) that
// the trace and the log show.
inline constexpr size_t kShownValueLimit = 80;

// What a HEADER or BODY condition came to, as the log has it:
// "Cond=HEADER:List-Id Line=12 Value=\"<...>\"" ("Cond=!HEADER:...",
// "Cond=BODY ..."); the value cut at kShownValueLimit bytes on a character
// boundary, control characters as blanks, "-" when there is none.
std::string ConditionLogLine(const ConditionNote& note);
// The same for the trace: "HEADER X-Spam-Flag yes (line 12): holds, ...".
std::string ConditionTraceText(const ConditionNote& note);
// The log line of a match that reached the match limit.
std::string MatchLimitLogLine(const ConditionNote& note);

// The current rule's working copy as a file of this run's own, written now
// when the rule delivers the message unchanged from its file or the copy is
// held in memory: for a program
// that may change it (EXEC) and for routing it as a message again (FORWARD).
// The rule's later targets read the same file. Empty when no rule applied.
const std::string& OwnWorkingCopy(Run& run, RuleState& state);

// The first address (in list order) that matches any of the patterns; null
// when none does or there are no patterns. Patterns are upper-case; a pattern
// without "@" is a domain pattern; the domain "LOCALS" stands for every LOCALS
// entry; an address without "@" is in the system's own domain.
AddressEntry* MatchAddressList(const Settings& settings, const PatternList& patterns,
                               const AddressList& addresses);
AddressEntry* MatchAddressList(const Settings& settings, const TextList& patterns,
                               const AddressList& addresses);

// The translation for the working copy from the XLAT setting, the rule's
// XLAT, the caller's code and the message's declared charset.
void ChooseTranslation(const Settings& settings, MessageContext& ctx, RuleState& state);

}  // namespace pv
