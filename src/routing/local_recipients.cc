#include "routing/local_recipients.h"

#include "delivery/mailbox.h"
#include "routing/delivery_error.h"

namespace pv {

namespace {

std::string_view LocalPart(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

void Deliver(Run& run, MessageContext& ctx, RuleState& state, std::string_view mailbox) {
  std::string_view sender = ctx.senders.empty() ? std::string_view() : ctx.senders.front().address.view();
  DeliverToMailbox(run, mailbox, state.working_copy_file, ctx.header.has_from_line, sender);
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
  if (upper == "*") {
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
  ReportDeliveryError(run, ctx, "Unknown user \"" + std::string(name) + "\".");
}

}  // namespace pv
