#include "routing/local_recipients.h"

#include "frame/nearest_word.h"
#include "routing/deliveries.h"
#include "routing/delivery_error.h"
#include "routing/journal_steps.h"
#include "routing/mailbox_place.h"
#include "settings/folder_names.h"

namespace pv {

namespace {

std::string_view LocalPart(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

// The USERS entry of a name, as the entry spells it; empty when none.
std::string_view UserEntry(const Settings& settings, std::string_view name) {
  const std::string upper = UpperCase(name);
  for (const std::string& user : settings.users) {
    if (UpperCase(user) == upper) return user;
  }
  return {};
}

// A name that stays one component below the user's mailbox: no separator,
// no leading ".", no control character.
bool PlainComponent(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32 || c == 127) return false;
  }
  return true;
}

// The mailbox of the user's existing folder named like the detail (found
// whatever its letter case); empty when there is none. Only the layouts
// with a directory per user have folders.
std::string DetailFolder(const Settings& settings, std::string_view user, std::string_view detail) {
  if (!PlainComponent(detail)) return {};
  std::string path;
  if (settings.pop3type == kMaildir) {
    path = os::ResolvePath(settings.maildir + std::string(user) + "/." + std::string(detail));
  } else if (!PlaceOfMailbox(settings, user).single_file) {
    path = PlaceOfMailbox(settings, std::string(user) + "/" + std::string(detail)).path;
  } else {
    return {};
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!os::IsDirectory(path) || os::IsSymbolicLink(path)) return {};
  std::string_view found = std::string_view(path).substr(path.rfind('/') + 1);
  if (settings.pop3type == kMaildir) found.remove_prefix(1);
  return std::string(user) + "/" + std::string(found);
}

// A subaddress: the local part split at the first RECIPIENTDELIMITER
// character that occurs into a user of USERS and a detail. The mailbox it
// delivers to (the user's, or with DETAILFOLDER the user's folder of the
// detail's name when it exists); empty when the name is no subaddress of a
// user.
std::string SubaddressMailbox(const Settings& settings, std::string_view name) {
  if (settings.recipientdelimiter.empty()) return {};
  const size_t at = name.find_first_of(settings.recipientdelimiter);
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view user = UserEntry(settings, name.substr(0, at));
  if (user.empty()) return {};
  const std::string upper = UpperCase(user);
  if (upper == "ALL" || upper == "*" || (settings.pop3type == kWeasel && upper == "FORWARD")) return {};
  if (settings.detailfolder) {
    std::string folder = DetailFolder(settings, user, name.substr(at + 1));
    if (!folder.empty()) return folder;
  }
  return std::string(user);
}

void Deliver(Run& run, MessageContext& ctx, RuleState& state, std::string_view mailbox) {
  JournalTarget asked;
  if (!BeginTarget(run, ctx, state, "Mailbox:" + std::string(mailbox), mailbox, asked)) return;
  ctx.deliveries.DeliverToMailbox(run, ctx, state, mailbox);
  ++run.reports.deliveries;
  EndTarget(run, ctx, asked);
}

}  // namespace

// The folder part must be plain components, so that it stays below the
// user's mailbox.
std::string FolderOfKnownUser(const Settings& settings, std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  std::string_view rest = name.substr(slash + 1);
  for (size_t from = 0; from <= rest.size();) {
    size_t end = rest.find('/', from);
    if (end == std::string_view::npos) end = rest.size();
    if (!PlainComponent(rest.substr(from, end - from))) return {};
    from = end + 1;
  }
  const std::string_view user = UserEntry(settings, name.substr(0, slash));
  if (user.empty()) return {};
  return std::string(user) + "/" + std::string(rest);
}

std::string UnknownUserReason(std::string_view recipient_address) {
  std::string reason = "unknown user ";
  reason.append(recipient_address).append(": no mailbox ").append(Quoted(LocalPart(recipient_address)));
  reason.append(" among USERS");
  return reason;
}

bool HasMailboxOfItsOwn(const Settings& settings, std::string_view recipient_address) {
  const std::string_view name = LocalPart(recipient_address);
  const std::string upper = UpperCase(name);
  if (upper == "POSTMASTER" || upper == "POSTVANE" || upper == "NULL" || upper == "ALL") return true;
  for (const std::string& user : settings.users) {
    if (UpperCase(user) != upper) continue;
    if (settings.pop3type == kWeasel && upper == "FORWARD") break;
    return true;
  }
  return !SubaddressMailbox(settings, name).empty();
}

void DeliverToLocalUsers(Run& run, MessageContext& ctx, RuleState& state, std::string_view name, bool cut) {
  if (cut) {
    const std::string refused = FolderNameError(name, true);
    if (!refused.empty()) {
      ReportDeliveryError(run, ctx, state.recipient_address, refused);
      return;
    }
  }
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
  // A folder that would escape the user's mailbox or be the mailbox itself
  // is an error of this target, named as it is.
  if (!recipients_part) {
    const std::string refused = FolderNameError(name);
    if (!refused.empty()) {
      ReportDeliveryError(run, ctx, state.recipient_address, refused);
      return;
    }
  }
  // Not a USERS entry itself: the subaddress of a user ("joe+lists"), or a
  // folder of a user ("joe/Lists").
  std::string mailbox = recipients_part ? SubaddressMailbox(settings, name) : FolderOfKnownUser(settings, name);
  if (!mailbox.empty()) {
    ctx.deliveries.MailboxChosen(run, ctx, name, mailbox);
    Deliver(run, ctx, state, mailbox);
    return;
  }
  std::string text = "Unknown user \"" + std::string(name) + "\".";
  // A recipient the caller named, who has no mailbox here, is the message's
  // own fault: the mail server bounces it as an unknown user.
  if (recipients_part && ctx.request.to == &run.params.to && !run.params.to.empty()) {
    ReportDeliveryError(run, ctx, state.recipient_address, text, Outcome::kUnknownRecipient,
                        UnknownUserReason(state.recipient_address.view()));
    return;
  }
  ReportDeliveryError(run, ctx, state.recipient_address, text);
}

}  // namespace pv
