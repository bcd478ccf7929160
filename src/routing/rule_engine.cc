#include "routing/rule_engine.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "frame/fatal.h"
#include "generation/working_copy.h"
#include "message/alias.h"
#include "message/header_fields.h"
#include "message/pattern.h"
#include "message/text_operations.h"
#include "routing/actions.h"
#include "routing/alias_notes.h"
#include "routing/delivery_error.h"
#include "routing/header_analysis.h"
#include "routing/routing_files.h"

namespace pv {

namespace {

// An address upper-cased and split at its first "@" (one without: the whole
// address and the own domain, the first LOCALS entry).
class AddressKey {
 public:
  AddressKey(std::string_view address, const Settings& settings) {
    const size_t n = address.size() < Str::kCapacity ? address.size() : Str::kCapacity;
    for (size_t i = 0; i < n; ++i) upper_[i] = UpperChar(address[i]);
    const std::string_view upper(upper_, n);
    const size_t at = upper.find('@');
    if (at != std::string_view::npos) {
      local = upper.substr(0, at);
      domain = upper.substr(at + 1);
      return;
    }
    local = upper;
    const std::string& own = settings.OwnDomain();
    const size_t m = own.size() < Str::kCapacity ? own.size() : Str::kCapacity;
    for (size_t i = 0; i < m; ++i) own_[i] = UpperChar(own[i]);
    domain = std::string_view(own_, m);
  }
  std::string_view local, domain;

 private:
  char upper_[Str::kCapacity];
  char own_[Str::kCapacity];
};

// Whether any pattern matches the address of this local part and domain.
bool AnyPatternMatches(const Settings& settings, const PatternList& patterns, std::string_view local,
                       std::string_view domain) {
  for (const PatternGroup* group : patterns.groups()) {
    for (const AddressPattern& pattern : *group) {
      if (!pattern.LocalMatches(local)) continue;
      if (pattern.locals) {
        for (const std::string& l : settings.locals) {
          if (MatchPattern(UpperStr(l), domain)) return true;
        }
      } else if (pattern.DomainMatches(domain)) {
        return true;
      }
    }
  }
  return false;
}

// The most addresses whose keys a rule run keeps: a sender or two, the one
// recipient of a per-recipient run; a header's long list is split anew by
// each evaluation rather than held twice.
constexpr size_t kKeptKeys = 16;

// MatchAddressList with the keys of the rule run, made when they are not
// valid.
AddressEntry* MatchAddresses(const Settings& settings, const PatternList& patterns, const AddressList& addresses,
                             AddressKeys& keys) {
  if (patterns.empty()) return nullptr;
  if (addresses.size() > kKeptKeys) {
    for (AddressEntry& entry : addresses) {
      const AddressKey key(entry.address.view(), settings);
      if (AnyPatternMatches(settings, patterns, key.local, key.domain)) return &entry;
    }
    return nullptr;
  }
  if (!keys.valid || keys.keys.size() != addresses.size()) {
    keys.keys.clear();
    for (const AddressEntry& entry : addresses) {
      const AddressKey key(entry.address.view(), settings);
      keys.keys.emplace_back(std::string(key.local), std::string(key.domain));
    }
    keys.valid = true;
  }
  size_t i = 0;
  for (AddressEntry& entry : addresses) {
    const auto& [local, domain] = keys.keys[i++];
    if (AnyPatternMatches(settings, patterns, local, domain)) return &entry;
  }
  return nullptr;
}

}  // namespace

AddressEntry* MatchAddressList(const Settings& settings, const PatternList& patterns,
                               const AddressList& addresses) {
  AddressKeys keys;
  return MatchAddresses(settings, patterns, addresses, keys);
}

AddressEntry* MatchAddressList(const Settings& settings, const TextList& patterns,
                               const AddressList& addresses) {
  PatternGroup group = PatternsOf(patterns);
  PatternList list;
  list.Add(group);
  return MatchAddressList(settings, list, addresses);
}

void ChooseTranslation(const Settings& settings, MessageContext& ctx, RuleState& state) {
  constexpr unsigned kNotSet = 0xFFFF;
  unsigned source = ctx.header.message_charset;
  unsigned target = kNotSet;
  unsigned code = settings.xlat;
  if (ctx.rule_xlat != kXlatNotSet) code = ctx.rule_xlat;
  if (code != kNotSet) {
    if (code < 0x80) {
      source = TableSource(static_cast<uint8_t>(code));
      target = TableTarget(static_cast<uint8_t>(code));
    } else {
      target = code;
    }
  }
  unsigned given = ctx.request.xlat;
  if (given != kNotSet) {
    if (given < 0x80) {
      source = TableSource(static_cast<uint8_t>(given));
      target = TableTarget(static_cast<uint8_t>(given));
    } else {
      source = given;
    }
  }
  if (target >= 0xFF) target = source;
  if (source >= 0xFF || target >= 0xFF) source = target = 0;
  source &= 0x7F;
  target &= 0x7F;
  state.xlat_table = PairTable(static_cast<Charset>(source), static_cast<Charset>(target));
  state.target_charset = static_cast<Charset>(target);
  // The label describes this rule's copy only: a rule without translation
  // does not re-label because an earlier rule of the run did.
  ctx.header[kFieldContentType].changed = state.xlat_table != kNoTable;
  if (state.xlat_table != kNoTable) ctx.header_changed = true;
}

namespace {

// The masquerade of one address.
Str Masqueraded(const Str& masquerade, std::string_view address) {
  if (masquerade.view().find('@') != std::string_view::npos) return masquerade;
  size_t at = address.find('@');
  if (at == std::string_view::npos) return masquerade;
  return Str(address.substr(0, at + 1)) + masquerade;
}

void MasqueradeField(MessageContext& ctx, int index, const Str& masquerade) {
  HeaderField& field = ctx.header[index];
  AddressEntry& first = field.addresses.front();
  Str replaced = Masqueraded(masquerade, first.address);
  if (EqualsNoCase(replaced, first.address)) return;
  first.address = replaced;
  field.changed = true;
  ctx.header_changed = true;
}

void Masquerade(MessageContext& ctx, const Str& masquerade) {
  if (!ctx.senders.empty()) {
    AddressEntry& sender = ctx.senders.front();
    sender.address = Masqueraded(masquerade, sender.address);
  }
  if (!ctx.header[kFieldResentFrom].addresses.empty()) {
    MasqueradeField(ctx, kFieldResentFrom, masquerade);
    return;
  }
  if (!ctx.header[kFieldFrom].addresses.empty()) MasqueradeField(ctx, kFieldFrom, masquerade);
  if (!ctx.header[kFieldReplyTo].addresses.empty()) MasqueradeField(ctx, kFieldReplyTo, masquerade);
}

bool AnyFieldChanged(const AnalysedHeader& header) {
  for (int i = 1; i <= kFieldCount; ++i) {
    if (header[i].changed) return true;
  }
  return false;
}

// The fields and the body text, read at the first condition of the message
// that needs them.
const std::vector<ContentField>& Fields(MessageContext& ctx) {
  if (!ctx.content_fields) {
    ctx.content_fields.emplace();
    if (!ctx.request.build_mode) ReadContentFields(ctx.request.message_file, *ctx.content_fields);
    auto& order = ctx.content_field_order;
    order.reserve(ctx.content_fields->size());
    for (size_t i = 0; i < ctx.content_fields->size(); ++i) {
      std::string key = (*ctx.content_fields)[i].name;
      for (char& c : key) c = UpperChar(c);
      order.emplace_back(std::move(key), static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end());
  }
  return *ctx.content_fields;
}

const std::string& BodyText(const Settings& settings, MessageContext& ctx) {
  if (!ctx.content_body) {
    ctx.content_body.emplace();
    ReadFirstBodyPart(ctx.request.message_file, static_cast<size_t>(settings.bodylimit), !ctx.request.build_mode,
                      *ctx.content_body);
  }
  return *ctx.content_body;
}

// What the condition comes to for the message: matched once per message.
const ConditionResult& ConditionOf(Run& run, MessageContext& ctx, const ContentCondition& condition,
                                   bool& limit_new) {
  limit_new = false;
  if (ctx.condition_results.size() <= condition.slot) ctx.condition_results.resize(condition.slot + 1);
  ConditionResult& result = ctx.condition_results[condition.slot];
  if (result.known) return result;
  result.known = true;
  RegexMatchSpace& space = RoutingFilesOf(run).match_space();
  if (condition.body) {
    const RegexMatcher::Result match = condition.matcher.Match(space, BodyText(run.settings, ctx), &result.value);
    result.found = match == RegexMatcher::Result::kMatch;
    result.limit = match == RegexMatcher::Result::kLimit;
    if (!result.found) result.value = {};
  } else {
    const std::vector<ContentField>& fields = Fields(ctx);
    const auto& order = ctx.content_field_order;
    auto named = std::lower_bound(order.begin(), order.end(), condition.field_key,
                                  [](const std::pair<std::string, uint32_t>& entry, const std::string& key) {
                                    return entry.first < key;
                                  });
    for (; named != order.end() && named->first == condition.field_key; ++named) {
      const ContentField& field = fields[named->second];
      if (!result.field_seen) result.value = field.value;
      result.field_seen = true;
      const RegexMatcher::Result match = condition.matcher.Match(space, field.value);
      if (match == RegexMatcher::Result::kLimit) result.limit = true;
      if (match == RegexMatcher::Result::kMatch) {
        result.found = true;
        result.value = field.value;
        break;
      }
    }
  }
  limit_new = result.limit;
  return result;
}

// The HEADER and then the BODY conditions, in the order of their lines; false
// at the first that does not hold.
bool ContentConditionsHold(Run& run, MessageContext& ctx, RuleState& state) {
  state.condition_notes.clear();
  for (const auto* list : {&state.header_conditions, &state.body_conditions}) {
    for (const auto& [condition, line] : *list) {
      ConditionNote note;
      note.condition = condition;
      note.line = line;
      note.result = &ConditionOf(run, ctx, *condition, note.limit_new);
      note.held = note.result->found != condition->negated;
      state.condition_notes.push_back(note);
      if (!note.held) return false;
    }
  }
  return true;
}

constexpr std::string_view kNoSenderMatches = "no FROM pattern matches a sender";

// Evaluation at a TARGET line; false when the rule does not apply.
// The sender the FROM list in force at the TARGET line `index` matches. That
// list depends on the lines alone, and every rule run of a message starts
// from the same senders, so the answer is kept per line in the message
// context for the later runs (per recipient), until a MASQUERADE of the run
// changed the senders.
AddressEntry* MatchSender(const Settings& settings, MessageContext& ctx, RuleState& state, size_t index) {
  if (state.senders_as_given && index < ctx.from_verdicts.size() && ctx.from_verdicts[index] != 0) {
    const int32_t verdict = ctx.from_verdicts[index];
    if (verdict < 0) return nullptr;
    if (static_cast<size_t>(verdict) <= ctx.senders.size()) return &ctx.senders[static_cast<size_t>(verdict) - 1];
  }
  AddressEntry* matched = MatchAddresses(settings, state.from_patterns, ctx.senders, state.sender_keys);
  if (!state.senders_as_given) return matched;
  int32_t verdict = -1;
  if (matched != nullptr) {
    for (size_t i = 0; i < ctx.senders.size(); ++i) {
      if (&ctx.senders[i] == matched) verdict = static_cast<int32_t>(i + 1);
    }
  }
  if (index >= ctx.from_verdicts.size()) ctx.from_verdicts.resize(index + 1, 0);
  ctx.from_verdicts[index] = verdict;
  return matched;
}

bool Evaluate(Run& run, MessageContext& ctx, RuleState& state, std::string_view upper_value, size_t index) {
  const Settings& settings = run.settings;
  state.outcome = TargetOutcome::kNotApplied;
  state.masquerade_applied.clear();
  auto refuse = [&state](std::string_view why) {
    state.verdict = why;
    return false;
  };
  state.matched_sender = MatchSender(settings, ctx, state, index);
  if (state.matched_sender == nullptr) return refuse(kNoSenderMatches);
  if (!state.rule_aliases.empty()) {
    ApplyAliasesNoted(run, ctx, state.rule_aliases, *ctx.route_recipients);
    state.recipient_keys.Invalidate();
    ApplyAliasesToHeader(state.rule_aliases, ctx);
    state.rule_aliases.Clear();
  }
  state.matched_recipient =
      MatchAddresses(settings, state.to_patterns, *ctx.route_recipients, state.recipient_keys);
  if (state.matched_recipient == nullptr) {
    return refuse("no TO pattern matches a recipient");
  }
  if (ctx.size_limit != 0 && ctx.message_size > ctx.size_limit) {
    return refuse("the message is larger than SIZE");
  }
  state.condition_notes.clear();
  if ((!state.header_conditions.empty() || !state.body_conditions.empty()) &&
      !ContentConditionsHold(run, ctx, state)) {
    return refuse(state.condition_notes.back().condition->body ? "a BODY condition does not hold"
                                                                : "a HEADER condition does not hold");
  }
  if (!state.masquerade.empty()) {
    state.sender_before_masquerade = state.matched_sender->address;
    Masquerade(ctx, state.masquerade);
    state.sender_keys.Invalidate();
    state.senders_as_given = false;
    state.masquerade_applied = state.masquerade;
    state.masquerade.clear();
  }
  state.sender_address = state.matched_sender->address;
  state.recipient_address = state.matched_recipient->address;
  if (state.recipient_address.view().find('@') == std::string_view::npos) {
    state.recipient_address += "@";
    state.recipient_address += settings.OwnDomain();
  }
  state.working_copy.Erase();
  state.delivered_file.clear();
  if (state.action_code == kActionPop3 && upper_value == "NULL") {
    state.outcome = TargetOutcome::kDropped;
    state.verdict = "POP3 to NULL drops the message";
    state.handled = true;
    state.stop_armed = true;
    return false;
  }
  ChooseTranslation(settings, ctx, state);
  WorkingCopySource source;
  source.message_file = ctx.request.message_file;
  source.build_mode = ctx.request.build_mode;
  source.subject = ctx.subject;
  source.senders = &ctx.senders;
  source.recipients = ctx.route_recipients;
  source.header = &ctx.header;
  source.header_changed = ctx.header_changed && AnyFieldChanged(ctx.header);
  Translation translation;
  translation.target = state.target_charset;
  translation.table = state.xlat_table;
  if (CopyChangesMessage(source, translation)) {
    state.working_copy =
        ctx.deliveries.BuildWorkingCopy(run, ctx, source, translation, ctx.message_size);
    state.delivered_file = state.working_copy.path();
  } else {
    // The message goes out as it is: no copy of its bytes is made first.
    ctx.message_size = UnchangedMessageSize(run, source.message_file);
    state.delivered_file = ctx.request.message_file;
  }
  if (ctx.size_limit != 0 && ctx.message_size > ctx.size_limit) {
    return refuse("the copy to deliver is larger than SIZE");
  }
  state.conditions_changed = false;
  state.outcome = TargetOutcome::kApplied;
  state.verdict = state.condition_notes.empty() ? "FROM, TO and SIZE hold" : "FROM, TO, SIZE, HEADER and BODY hold";
  return true;
}

// Adds the patterns of a FROM or TO line to a pattern list; a word that
// began with "%" adds the lines of that list file.
void AddPatterns(Run& run, PatternList& patterns, const LineStep& step) {
  if (step.patterns != nullptr) {
    patterns.Add(*step.patterns);
    return;
  }
  for (const PatternPiece& piece : step.line->pieces()) {
    if (piece.list_file.empty()) {
      patterns.Add(piece.patterns);
    } else {
      patterns.Add(RoutingFilesOf(run).lists().Patterns(run.settings, piece.list_file));
    }
  }
}

void HandleTarget(Run& run, MessageContext& ctx, RuleState& state, const ParsedRoutingFile& file,
                  const RoutingLine& line, size_t index) {
  state.stop_armed = false;
  state.from_list_closed = true;
  state.to_list_closed = true;
  state.header_list_closed = true;
  state.body_list_closed = true;
  state.condition_notes.clear();  // a TARGET that reuses the last match tests nothing
  const bool evaluate = state.conditions_changed;
  if (!evaluate) {
    state.outcome = TargetOutcome::kReused;
    state.verdict = "no condition changed since the last TARGET";
  }
  const bool applies = !evaluate || Evaluate(run, ctx, state, line.upper, index);
  ctx.deliveries.TargetReached(run, ctx, state, line.number, line.value.view());
  if (!applies) return;
  CarryOutAction(run, ctx, state, file, line, Str(line.value.view()));
  state.stop_armed = true;
  state.handled = true;
}

// One line of the selected block; true when the run ends after it.
bool HandleLine(Run& run, MessageContext& ctx, RuleState& state, const ParsedRoutingFile& file,
                const LineStep& step, size_t index) {
  const RoutingLine& line = *step.line;
  switch (step.keyword) {
    case kKeywordFrom:
    case kKeywordTo: {
      bool from = step.keyword == kKeywordFrom;
      bool& closed = from ? state.from_list_closed : state.to_list_closed;
      PatternList& patterns = from ? state.from_patterns : state.to_patterns;
      state.stop_armed = false;
      state.conditions_changed = true;
      if (closed) {
        closed = false;
        patterns.Clear();
      }
      AddPatterns(run, patterns, step);
      break;
    }
    case kKeywordAction:
      state.stop_armed = false;
      if (!step.value_ok) file.Error(line, ValueProblem(kKeywordAction, line.value.view()));
      state.action_code = step.code;
      break;
    case kKeywordTarget:
      HandleTarget(run, ctx, state, file, line, index);
      break;
    case kKeywordStop:
      return state.stop_armed;
    case kKeywordMasquerade:
      state.stop_armed = false;
      state.conditions_changed = true;
      state.masquerade = line.value == "*" ? Str() : Str(line.value.view());
      break;
    case kKeywordAlias:
      state.stop_armed = false;
      state.conditions_changed = true;
      if (line.value[0] == '%') {
        const AliasGroups& groups = RoutingFilesOf(run).lists().Aliases(run.settings, line.value.view().substr(1));
        for (const AliasGroup& group : groups) state.rule_aliases.Add(AliasGroup(group));
      } else {
        state.rule_aliases.Add(AliasGroup(line.alias_group()));
      }
      break;
    case kKeywordXlat:
      state.stop_armed = false;
      state.conditions_changed = true;
      if (!step.value_ok) file.Error(line, ValueProblem(kKeywordXlat, line.value.view()));
      ctx.rule_xlat = static_cast<XlatCode>(step.code);
      break;
    case kKeywordSize:
      state.stop_armed = false;
      state.conditions_changed = true;
      if (!step.value_ok) file.Error(line, ValueProblem(kKeywordSize, line.value.view()));
      ctx.size_limit = step.code;
      break;
    case kKeywordHeader:
    case kKeywordBody: {
      state.stop_armed = false;
      state.conditions_changed = true;
      if (!step.value_ok) file.Error(line, line.problem());
      const bool body = step.keyword == kKeywordBody;
      bool& closed = body ? state.body_list_closed : state.header_list_closed;
      auto& conditions = body ? state.body_conditions : state.header_conditions;
      if (closed) {
        closed = false;
        conditions.clear();
      }
      if (line.condition()->clears) {
        conditions.clear();
      } else {
        conditions.emplace_back(line.condition(), line.number);
      }
      break;
    }
    case kKeywordDuplicates:
      state.stop_armed = false;
      if (!step.value_ok) file.Error(line, ValueProblem(kKeywordDuplicates, line.value.view()));
      state.drop_duplicates = step.code != 0;
      break;
    default:
      break;
  }
  return false;
}

// What is in force after the latest TARGET line of a run whose rule no
// sender matches: where a later run's skip may end, kept for it once the
// walk reaches a line where such a skip would end (a line a skip may not
// pass, a TARGET whose rule a sender matches, the end of the run).
struct PendingRules {
  size_t index = SIZE_MAX;  // the TARGET line; SIZE_MAX: none
  RulesInForce rules;

  void Note(size_t target, const MessageContext& ctx, const RuleState& state) {
    index = target;
    rules.from_patterns = state.from_patterns;
    rules.to_patterns = state.to_patterns;
    rules.header_conditions = state.header_conditions;
    rules.body_conditions = state.body_conditions;
    rules.action_code = state.action_code;
    rules.rule_xlat = ctx.rule_xlat;
    rules.size_limit = ctx.size_limit;
    rules.drop_duplicates = state.drop_duplicates;
  }
  void KeepIn(RuleSkips& skips) {
    if (index != SIZE_MAX && !skips.Known(index)) skips.Keep(index, std::make_unique<RulesInForce>(rules));
    index = SIZE_MAX;
  }
};

// After the TARGET line `index`: whether its rule was evaluated and no
// sender matched its FROM list, as the verdict the message keeps says.
bool NoSenderMatched(const MessageContext& ctx, const RuleState& state, size_t index) {
  return state.outcome == TargetOutcome::kNotApplied && state.verdict == kNoSenderMatches &&
         index < ctx.from_verdicts.size() && ctx.from_verdicts[index] < 0;
}

// Where the walk goes on from the line `index`: past the rules from there
// on that cannot apply because no FROM pattern matches a sender, as an
// earlier run of the message found at their TARGET lines, when walking them
// would change nothing but what the last of them leaves in force (the
// evaluation of each would end at its FROM list, with no effect). `index`
// itself when there is nothing to pass.
size_t SkipRulesThatCannotApply(const ParsedRoutingFile& file, RuleSkips& skips, MessageContext& ctx,
                                RuleState& state, size_t index) {
  // Every TARGET passed must be evaluated (a condition changed), STOP must
  // be disarmed, and the senders those verdicts were found for unchanged.
  if (!state.in_block || !state.conditions_changed || state.stop_armed || !state.senders_as_given) return index;
  size_t last = SIZE_MAX;
  if (index < ctx.skip_ends.size() && ctx.skip_ends[index] != 0) {
    // The verdicts of a message never change once found: every run of it
    // that passes from this line passes the same rules.
    if (ctx.skip_ends[index] == 1) return index;
    last = ctx.skip_ends[index] - 2;
  } else {
    bool settled = false;  // what ends the skip stays where it is in every later run
    size_t passed = SIZE_MAX;  // the last TARGET line whose rule no sender matches
    for (size_t from = index;;) {
      const size_t target = skips.NextStop(file, from);
      if (target >= file.LinesRead()) break;
      if (file.StepAt(target).keyword != kKeywordTarget) {
        settled = true;
        break;
      }
      const int32_t verdict = target < ctx.from_verdicts.size() ? ctx.from_verdicts[target] : 0;
      if (verdict > 0) settled = true;
      if (verdict >= 0) break;
      passed = target;
      // What is in force is kept where a skip ends: the walk goes on from
      // the last such line.
      if (skips.Known(target)) last = target;
      from = target + 1;
    }
    if (settled && last == passed && (last == SIZE_MAX || last + 2 < UINT32_MAX)) {
      if (index >= ctx.skip_ends.size()) ctx.skip_ends.resize(index + 1, 0);
      ctx.skip_ends[index] = last == SIZE_MAX ? 1 : static_cast<uint32_t>(last + 2);
    }
    if (last == SIZE_MAX) return index;
  }
  const RulesInForce& rules = *skips.After(last);
  state.from_patterns = rules.from_patterns;
  state.to_patterns = rules.to_patterns;
  state.header_conditions = rules.header_conditions;
  state.body_conditions = rules.body_conditions;
  state.from_list_closed = state.to_list_closed = true;
  state.header_list_closed = state.body_list_closed = true;
  state.action_code = rules.action_code;
  ctx.rule_xlat = rules.rule_xlat;
  ctx.size_limit = rules.size_limit;
  state.drop_duplicates = rules.drop_duplicates;
  // What the last evaluation passed left.
  state.stop_armed = false;
  state.condition_notes.clear();
  state.matched_sender = nullptr;
  state.masquerade_applied.clear();
  state.outcome = TargetOutcome::kNotApplied;
  state.verdict = kNoSenderMatches;
  return last + 1;
}

// The run's "Cfg=" line; empty when the run writes none.
std::string RunLogLine(MessageContext& ctx, const RuleState& state) {
  if (!ctx.log_enabled) return {};
  if (ctx.config_label.empty()) ctx.config_label = "?";
  std::string line = "Cfg=" + ctx.config_label.str() + " From=" + state.sender_address.str() +
                     " To=" + state.recipient_address.str() +
                     " Size=" + Int64ToStr(ctx.message_size).str() +
                     " Stat=" + (ctx.delivery_failed ? "Bad" : "Ok");
  if (line.size() > Str::kCapacity) line.resize(Str::kCapacity);
  return line;
}

}  // namespace

const std::string& OwnWorkingCopy(Run& run, RuleState& state) {
  if (state.working_copy.empty() && !state.delivered_file.empty()) {
    WorkingCopySource source;
    source.message_file = state.delivered_file;
    int64_t size = 0;
    state.working_copy = BuildWorkingCopy(run, source, Translation(), size);
  }
  if (!state.working_copy.empty()) state.delivered_file = state.working_copy.OnDisk(run);
  return state.working_copy.path();
}

namespace {

// A value as the trace and the log show it.
std::string Shown(std::string_view value) {
  if (value.size() > kShownValueLimit) {
    size_t cut = kShownValueLimit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    value = value.substr(0, cut);
  }
  std::string shown(value);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return shown;
}

std::string ConditionName(const ContentCondition& condition) {
  std::string name = condition.negated ? "!" : "";
  if (condition.body) {
    name += "BODY";
  } else {
    name += "HEADER:";
    name += condition.field;
  }
  return name;
}

}  // namespace

std::string ConditionLogLine(const ConditionNote& note) {
  const ConditionResult& result = *note.result;
  std::string line = "Cond=";
  line += ConditionName(*note.condition);
  line += " Line=";
  line += IntToStr(note.line).view();
  line += " Value=";
  const bool has_value = result.found || (!note.condition->body && result.field_seen);
  if (has_value) {
    line += '"';
    line += Shown(result.value);
    line += '"';
  } else {
    line += '-';
  }
  if (line.size() > Str::kCapacity) line.resize(Str::kCapacity);
  return line;
}

std::string ConditionTraceText(const ConditionNote& note) {
  const ContentCondition& condition = *note.condition;
  const ConditionResult& result = *note.result;
  std::string text = condition.negated ? "!" : "";
  if (condition.body) {
    text += "BODY ";
  } else {
    text += "HEADER ";
    text += condition.field;
    text += ' ';
  }
  text += condition.pattern;
  text += " (line ";
  text += IntToStr(note.line).view();
  text += "): ";
  text += note.held ? "holds" : "does not hold";
  const auto quoted = [&text](std::string_view value) {
    text += '"';
    text += Shown(value);
    text += '"';
  };
  if (condition.body) {
    if (result.found) {
      text += ", the body has ";
      quoted(result.value);
    } else {
      text += ", no match in the body";
    }
  } else if (!result.field_seen) {
    text += ", the message has no ";
    text += condition.field;
    text += " field";
  } else {
    text += result.found ? ", " : ", no field matches; the first is ";
    text += condition.field;
    text += ": ";
    quoted(result.value);
  }
  if (result.limit) text += " (a match reached the match limit and counts as none)";
  return text;
}

std::string MatchLimitLogLine(const ConditionNote& note) {
  const ContentCondition& condition = *note.condition;
  std::string line = "Match limit reached: ";
  if (condition.body) {
    line += "BODY";
  } else {
    line += "HEADER field ";
    line += condition.field;
  }
  line += " of line ";
  line += IntToStr(note.line).view();
  line += ", counted as not matching";
  if (line.size() > Str::kCapacity) line.resize(Str::kCapacity);
  return line;
}

void RunRules(Run& run, MessageContext& ctx) {
  RuleState state;
  ctx.header[kFieldContentType].changed = false;
  ctx.config_label.clear();
  ctx.size_limit = 0;
  ctx.rule_xlat = kXlatNotSet;
  ctx.delivery_failed = false;
  state.drop_duplicates = run.settings.drop_duplicates;
  if (!ctx.senders.empty()) state.sender_address = ctx.senders.front().address;
  if (!ctx.route_recipients->empty()) state.recipient_address = ctx.route_recipients->front().address;
  ctx.deliveries.RunStarted(run, ctx);

  {
    ParsedRoutingFile& file = RoutingFilesOf(run).Rules(run.settings);
    RuleSkips& skips = RoutingFilesOf(run).skips();
    const bool may_skip = !ctx.deliveries.SeesEveryTarget();
    // A rule begins after the CONFIG line, after a TARGET, and where a
    // condition line follows a TARGET that applied.
    bool rule_begins = false;
    PendingRules pending;
    // Nothing before the block's CONFIG line does anything but end the run
    // when it is faulty: the walk starts there.
    for (size_t index = file.BlockStart(UpperStr(ctx.request.config_name).view());; ++index) {
      if (rule_begins && may_skip) index = SkipRulesThatCannotApply(file, skips, ctx, state, index);
      LineStep step;
      if (!file.At(index, step)) break;
      if (!SkipMayPass(step)) pending.KeepIn(skips);
      if (step.malformed) file.Fault(*step.line);
      if (step.keyword == kKeywordConfig) {
        if (state.in_block) break;
        state.in_block = true;
        ctx.config_label = step.line->value.view();
        rule_begins = true;
        continue;
      }
      if (step.faulty) file.Fault(*step.line);
      const bool changed = state.conditions_changed;
      if (HandleLine(run, ctx, state, file, step, index)) break;
      if (step.keyword == kKeywordTarget) {
        if (NoSenderMatched(ctx, state, index)) {
          pending.Note(index, ctx, state);
        } else {
          pending.KeepIn(skips);
        }
      }
      rule_begins = step.keyword == kKeywordTarget || (!changed && state.conditions_changed);
    }
    pending.KeepIn(skips);
  }

  if (!state.handled && !state.in_block) {
    std::string reason = "no block ";
    reason.append(Quoted(ctx.request.config_name.view())).append(" in ").append(RoutingFileName(run.settings));
    run.failures.Note(Outcome::kUnknownBlock, reason);
    // Under the mail server's codes the site's mistake defers the message:
    // nobody is told about it but the mail server, who keeps it. With -0 the
    // run reports success, so the report is the only notice and is written.
    if (MailServerGivesNotice(run)) {
      ctx.delivery_failed = true;
      state.handled = true;
    }
  }
  if (!state.handled) ReportDeliveryError(run, ctx, state.recipient_address, "Destination unknown.");
  ctx.deliveries.RunEnded(run, ctx, RunLogLine(ctx, state));
  state.working_copy.Erase();
  if (ctx.delivery_failed) ctx.result_code = -1;
}

}  // namespace pv
