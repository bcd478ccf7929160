// Where a local mailbox lives and how a message goes into it, named for the
// log and the trace (the delivery itself is delivery/mailbox's).
#pragma once

#include <string>
#include <string_view>

#include "settings/settings.h"

namespace pv {

struct MailboxPlace {
  std::string path;         // the mailbox file, or the directory (ending in "/")
  std::string_view layout;  // the POP3TYPE word
  bool single_file = true;  // a message is appended to the file, else a new file in the directory
  std::string_view entry;   // what one message becomes there, in words
};

// The mailbox named as DeliverToMailbox takes it, in the POP3TYPE layout;
// existing path components are found whatever their letter case, as the
// delivery finds them.
MailboxPlace PlaceOfMailbox(const Settings& settings, std::string_view mailbox);

}  // namespace pv
