/*
 * Brackets the delivery of one target: BeginTarget fills a JournalTarget and decides whether to go
 * on, and EndTarget takes the same object once the delivery is done. Their shared per-message
 * state is ctx.marks.
 */
#include "routing/journal_steps.h"

#include <cstdio>

#include "message/message_identity.h"

namespace pv {

bool JournalKept(const Run& run) {
  switch (run.settings.journal) {
    case JournalSetting::kOn: return true;
    case JournalSetting::kOff: return false;
    case JournalSetting::kByConvention: break;
  }
  return run.settings.exitcodes == ExitConvention::kSysexits || run.params.lmtp;
}

bool BeginTarget(Run& run, MessageContext& ctx, RuleState& state, std::string target, std::string_view user,
                 JournalTarget& asked) {
  asked.recipient = state.recipient_address.str();
  asked.target = std::move(target);
  asked.user = std::string(user);
  // Counted even when nothing is asked below. A second delivery to the same target for the same
  // recipient gets occurrence 2, which tells it from the first.
  asked.occurrence = ++ctx.marks.reached[asked.recipient + '\n' + asked.target];
  asked.journal = JournalKept(run);
  asked.duplicates = state.drop_duplicates && !asked.user.empty() && !ctx.message_id.empty();
  if (!asked.journal && !asked.duplicates) return true;
  // The identity is worked out once per message, and only when a question needs it.
  if (!ctx.marks.identity_known) {
    ctx.marks.identity = MessageIdentity(ctx.marks.message_file);
    ctx.marks.identity_known = true;
  }
  switch (ctx.deliveries.AskJournal(run, ctx, asked)) {
    case JournalVerdict::kDeliver: return true;
    case JournalVerdict::kAlreadyDelivered:
    case JournalVerdict::kDuplicate: break;
  }
  // The caller returns at once on false, so the skipped target is counted here.
  ++run.reports.deliveries;
  return false;
}

void EndTarget(Run& run, MessageContext& ctx, const JournalTarget& asked) {
  if (!asked.journal && !asked.duplicates) return;
  ctx.deliveries.Delivered(run, ctx, asked);
}

std::string JournalTime(int64_t seconds) {
  // Days since 1970-01-01 to the civil date (proleptic Gregorian).
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds toward zero, so -1 must become day -1 with 86399 seconds left.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Moves day 0 to 1 March of year 0, which puts the leap day last in each counted year. For
  // 2000-02-29, day 11016 becomes 730484: era 4, year 399, day 365, mp 11, hence day 29, month 2
  // and, with the January and February correction, year 2000.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

}  // namespace pv
