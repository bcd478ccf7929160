#include "routing/rule_engine.h"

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
#include "routing/rule_file.h"
#include "settings/list_files.h"
#include "settings/main_config.h"

namespace pv {

AddressEntry* MatchAddressList(const Settings& settings, const TextList& patterns,
                               const AddressList& addresses) {
  if (patterns.empty()) return nullptr;
  Str own_domain = UpperStr(settings.OwnDomain());
  for (AddressEntry& entry : addresses) {
    Str local, domain;
    if (!SplitAtSign(UpperStr(entry.address), local, domain)) {
      local = UpperStr(entry.address);
      domain = own_domain;
    }
    for (const std::string& pattern : patterns) {
      Str pattern_local, pattern_domain;
      SplitAtSign(pattern, pattern_local, pattern_domain);
      if (!MatchPattern(pattern_local, local)) continue;
      if (pattern_domain == "LOCALS") {
        for (const std::string& l : settings.locals) {
          if (MatchPattern(UpperStr(l), domain)) return &entry;
        }
      } else if (MatchPattern(pattern_domain, domain)) {
        return &entry;
      }
    }
  }
  return nullptr;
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

// Evaluation at a TARGET line; false when the rule does not apply.
bool Evaluate(Run& run, MessageContext& ctx, RuleState& state, const Str& value) {
  const Settings& settings = run.settings;
  state.outcome = TargetOutcome::kNotApplied;
  state.masquerade_applied.clear();
  auto refuse = [&state](std::string_view why) {
    state.verdict = why;
    return false;
  };
  state.matched_sender = MatchAddressList(settings, state.from_patterns, ctx.senders);
  if (state.matched_sender == nullptr) return refuse("no FROM pattern matches a sender");
  if (!state.rule_aliases.empty()) {
    ApplyAliasesNoted(run, ctx, state.rule_aliases, *ctx.route_recipients);
    ApplyAliasesToHeader(state.rule_aliases, ctx);
    state.rule_aliases.Clear();
  }
  state.matched_recipient = MatchAddressList(settings, state.to_patterns, *ctx.route_recipients);
  if (state.matched_recipient == nullptr) {
    return refuse("no TO pattern matches a recipient");
  }
  if (ctx.size_limit != 0 && ctx.message_size > ctx.size_limit) {
    return refuse("the message is larger than SIZE");
  }
  if (!state.masquerade.empty()) {
    state.sender_before_masquerade = state.matched_sender->address;
    Masquerade(ctx, state.masquerade);
    state.masquerade_applied = state.masquerade;
    state.masquerade.clear();
  }
  state.sender_address = state.matched_sender->address;
  state.recipient_address = state.matched_recipient->address;
  if (state.recipient_address.view().find('@') == std::string_view::npos) {
    state.recipient_address += "@";
    state.recipient_address += settings.OwnDomain();
  }
  EraseFile(state.working_copy_file);
  state.delivered_file.clear();
  if (state.action_code == kActionPop3 && UpperStr(value) == "NULL") {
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
    state.working_copy_file =
        ctx.deliveries.BuildWorkingCopy(run, ctx, source, translation, ctx.message_size);
    state.delivered_file = state.working_copy_file;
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
  state.verdict = "FROM, TO and SIZE hold";
  return true;
}

// Adds the words of a FROM or TO value to a pattern list, upper-cased; a
// word beginning with "%" adds the lines of that list file.
void AddPatterns(Run& run, TextList& patterns, const Str& value) {
  Str rest = UpperStr(value);
  Str word;
  while (NextWord(rest, word)) {
    if (!word.empty() && word[0] == '%') {
      TextList lines;
      ReadListFile(run.settings, word.view().substr(1), lines, ListFileMode::kText);
      for (const std::string& line : lines) patterns.Add(UpperStr(line));
    } else {
      patterns.Add(word);
    }
  }
}

void HandleTarget(Run& run, MessageContext& ctx, RuleState& state, const RuleFileReader& file,
                  const Str& value) {
  state.stop_armed = false;
  state.from_list_closed = true;
  state.to_list_closed = true;
  const bool evaluate = state.conditions_changed;
  if (!evaluate) {
    state.outcome = TargetOutcome::kReused;
    state.verdict = "no condition changed since the last TARGET";
  }
  const bool applies = !evaluate || Evaluate(run, ctx, state, value);
  ctx.deliveries.TargetReached(run, ctx, state, file.LineNumber(), value);
  if (!applies) return;
  CarryOutAction(run, ctx, state, file, value);
  state.stop_armed = true;
  state.handled = true;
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
  if (state.working_copy_file.empty() && !state.delivered_file.empty()) {
    WorkingCopySource source;
    source.message_file = state.delivered_file;
    int64_t size = 0;
    state.working_copy_file = BuildWorkingCopy(run, source, Translation(), size);
    state.delivered_file = state.working_copy_file;
  }
  return state.working_copy_file;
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
    RuleFileReader file(RoutingFileName(run.settings));
    int keyword = 0;
    Str keyword_text, value;
    Str upper_config = UpperStr(ctx.request.config_name);
    while (file.Next(keyword, keyword_text, value)) {
      if (keyword == kKeywordConfig) {
        if (state.in_block) break;
        if (UpperStr(value) == upper_config) {
          state.in_block = true;
          ctx.config_label = value;
        }
        continue;
      }
      if (keyword == kKeywordUnknown) file.Error(UnknownKeywordProblem(keyword_text.view()));
      if (!state.in_block) continue;
      bool stop = false;
      switch (keyword) {
        case kKeywordFrom:
        case kKeywordTo: {
          bool from = keyword == kKeywordFrom;
          bool& closed = from ? state.from_list_closed : state.to_list_closed;
          TextList& patterns = from ? state.from_patterns : state.to_patterns;
          state.stop_armed = false;
          state.conditions_changed = true;
          if (closed) {
            closed = false;
            patterns.Clear();
          }
          AddPatterns(run, patterns, value);
          break;
        }
        case kKeywordAction: {
          state.stop_armed = false;
          int code = LookupAction(UpperStr(value));
          if (code == 0) file.Error(ValueProblem(kKeywordAction, value.view()));
          state.action_code = code;
          break;
        }
        case kKeywordTarget:
          HandleTarget(run, ctx, state, file, value);
          break;
        case kKeywordStop:
          stop = state.stop_armed;
          break;
        case kKeywordMasquerade:
          state.stop_armed = false;
          state.conditions_changed = true;
          state.masquerade = value == "*" ? Str() : value;
          break;
        case kKeywordAlias:
          state.stop_armed = false;
          state.conditions_changed = true;
          if (value[0] == '%') {
            ReadListFile(run.settings, value.view().substr(1), state.rule_aliases);
          } else {
            AliasGroup group;
            Str rest = value;
            Str word;
            while (NextWord(rest, word)) group.Add(word);
            state.rule_aliases.Add(std::move(group));
          }
          break;
        case kKeywordXlat: {
          state.stop_armed = false;
          state.conditions_changed = true;
          XlatCode code = kXlatNotSet;
          if (!ParseXlatName(value, code)) file.Error(ValueProblem(kKeywordXlat, value.view()));
          ctx.rule_xlat = code;
          break;
        }
        case kKeywordSize: {
          state.stop_armed = false;
          state.conditions_changed = true;
          int32_t limit = 0;
          if (!ParseSizeLimit(value, limit)) file.Error(ValueProblem(kKeywordSize, value.view()));
          ctx.size_limit = limit;
          break;
        }
        case kKeywordDuplicates:
          state.stop_armed = false;
          if (!ParseDuplicates(value.view(), state.drop_duplicates)) {
            file.Error(ValueProblem(kKeywordDuplicates, value.view()));
          }
          break;
        default:
          break;
      }
      if (stop) break;
    }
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
  EraseFile(state.working_copy_file);
  if (ctx.delivery_failed) ctx.result_code = -1;
}

}  // namespace pv
