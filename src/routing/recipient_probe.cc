/*
 * Walks one configuration block with a reduced form of the state that rule_engine.cc keeps in
 * RuleState, but with no message, so senders, headers and body are never matched. Any doubtful
 * line or setting returns false, which leaves the answer to a real rule run. How HandleLine and
 * HandleTarget treat list closing, ACTION and STOP is mirrored here, so both must change together.
 */
#include "routing/recipient_probe.h"

#include "message/alias.h"
#include "routing/address_patterns.h"
#include "routing/local_recipients.h"
#include "routing/parsed_routing_file.h"
#include "routing/routing_files.h"
#include "routing/rule_engine.h"

namespace pv {

namespace {

// Looks for the literal text "*" only; patterns that merely cover every address together give
// false, which costs no more than the early answer.
bool TakesEverySender(const PatternList& patterns) {
  for (const PatternGroup* group : patterns.groups()) {
    for (const AddressPattern& pattern : *group) {
      if (pattern.text == "*") return true;
    }
  }
  return false;
}

}  // namespace

bool UnknownWithoutMessage(Run& run, const Str& config, std::string_view recipient, std::string* reason) {
  const Settings& settings = run.settings;
  if (settings.drop_duplicates) return false;
  AddressList recipients;
  AddressEntry entry;
  entry.address = recipient.substr(0, Str::kCapacity);
  recipients.Add(std::move(entry));
  if (ApplyAliases(settings.alias, recipients)) return false;
  if (recipients.front().address.view().find('@') == std::string_view::npos) return false;

  ParsedRoutingFile& file = RoutingFilesOf(run).Rules(run.settings);
  PatternList from_patterns;
  PatternList to_patterns;
  bool from_closed = false;
  bool to_closed = false;
  bool limited = false;      // a SIZE, HEADER or BODY condition in force
  int action = 0;
  bool in_block = false;
  bool failed = false;       // a TARGET failed the recipient as unknown
  bool stop_armed = false;
  bool ended = false;        // a STOP ended the run
  for (size_t index = file.BlockStart(UpperStr(config).view()); !ended; ++index) {
    LineStep step;
    if (!file.At(index, step)) break;
    // A rule run would report an error at such a line, so the probe gives no answer.
    if (step.malformed || step.faulty || !step.value_ok) return false;
    if (step.keyword == kKeywordConfig) {
      if (in_block) break;
      in_block = true;
      continue;
    }
    const RoutingLine& line = *step.line;
    switch (step.keyword) {
      case kKeywordFrom:
      case kKeywordTo: {
        const bool from = step.keyword == kKeywordFrom;
        bool& closed = from ? from_closed : to_closed;
        PatternList& patterns = from ? from_patterns : to_patterns;
        // The first FROM or TO after a TARGET starts a new list. With FROM a, FROM b, TARGET, FROM
        // c, the next TARGET sees c alone; without FROM c it still sees a and b.
        if (closed) {
          closed = false;
          patterns.Clear();
        }
        if (step.patterns != nullptr) {
          patterns.Add(*step.patterns);
        } else {
          for (const PatternPiece& piece : line.pieces()) {
            patterns.Add(piece.list_file.empty()
                             ? piece.patterns
                             : RoutingFilesOf(run).lists().Patterns(run.settings, piece.list_file));
          }
        }
        break;
      }
      case kKeywordAction:
        action = step.code;
        break;
      case kKeywordSize:
        // Once set, this stays set: a later SIZE of 0 or a clearing HEADER line does not lift it,
        // which can only turn a yes into false.
        limited = limited || step.code != 0;
        break;
      case kKeywordHeader:
      case kKeywordBody:
        limited = limited || !line.condition()->clears;
        break;
      case kKeywordAlias:
      case kKeywordDuplicates:
        return false;
      case kKeywordStop:
        // Takes effect only while the last TARGET that failed the recipient has no other line
        // after it.
        ended = stop_armed;
        break;
      case kKeywordTarget: {
        from_closed = to_closed = true;
        stop_armed = false;
        if (MatchAddressList(settings, to_patterns, recipients) == nullptr) break;  // cannot apply
        // It may apply: it must be the rule that fails the recipient, whatever the message.
        if (limited || !TakesEverySender(from_patterns) || action != kActionPop3 || line.upper != "*" ||
            HasMailboxOfItsOwn(settings, recipients.front().address.view())) {
          return false;
        }
        failed = true;
        stop_armed = true;
        break;
      }
      default:
        break;
    }
    if (step.keyword != kKeywordTarget && step.keyword != kKeywordStop) stop_armed = false;
  }
  // A recipient that no TO list matched also ends here with false.
  if (!in_block || !failed) return false;
  *reason = UnknownUserReason(recipients.front().address.view());
  return true;
}

}  // namespace pv
