#include "routing/local_recipients.h"

#include "frame/nearest_word.h"
#include "routing/deliveries.h"
#include "routing/delivery_error.h"
#include "routing/journal_steps.h"

namespace pv {

namespace {

std::string_view LocalPart(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

void Deliver(Run& run, MessageContext& ctx, RuleState& state, std::string_view mailbox) {
  JournalTarget asked;
  if (!BeginTarget(run, ctx, state, "Mailbox:" + std::string(mailbox), mailbox, asked)) return;
  ctx.deliveries.DeliverToMailbox(run, ctx, state, mailbox);
  ++run.reports.deliveries;
  EndTarget(run, ctx, asked);
}

}  // namespace

void DeliverToLocalUsers(Run& run, MessageContext& ctx, RuleState& state, std::string_view name) {
  std::string upper = UpperCase(name);
  if (upper == "NULL") return;
  const Settings& settings = run.settings;
  if (upper == "ALL") {
    for (const std::string& user : settings.users) {
      std::string u = UpperCase(user);
      if (u == "ALL" || u == "*" || u == "POSTVANE" || u == "FORWARD") continue;
      DeliverToLocalUsers(run, ctx, state, user);
    }
    return;
  }
  Str local;
  const bool recipients_part = upper == "*";
  if (recipients_part) {
    local = LocalPart(state.recipient_address);
    name = local;
    upper = UpperCase(name);
  }
  if (upper == "POSTMASTER" || upper == "POSTVANE") {
    for (const std::string& postmaster : settings.postmasters) {
      Deliver(run, ctx, state, LocalPart(postmaster));
    }
    return;
  }
  for (const std::string& user : settings.users) {
    if (UpperCase(user) != upper) continue;
    if (settings.pop3type == kWeasel && upper == "FORWARD") break;
    Deliver(run, ctx, state, user);
    return;
  }
  std::string text = "Unknown user \"" + std::string(name) + "\".";
  // A recipient the caller named, who has no mailbox here, is the message's
  // own fault: the mail server bounces it as an unknown user.
  if (recipients_part && ctx.request.to == &run.params.to && !run.params.to.empty()) {
    std::string reason = "unknown user ";
    reason.append(state.recipient_address.view()).append(": no mailbox ").append(Quoted(name));
    reason.append(" among USERS");
    ReportDeliveryError(run, ctx, state.recipient_address, text, Outcome::kUnknownRecipient, reason);
    return;
  }
  ReportDeliveryError(run, ctx, state.recipient_address, text);
}

}  // namespace pv
