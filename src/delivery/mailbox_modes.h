// The permissions of what holds mail in a mailbox: private to the owner
// (files 0600, directories 0700) whatever the umask, widened by the
// MAILBOXMODE setting (0660: files 0660, directories 0770). Spool, queue and
// index files are not mailboxes: they keep the umask.
#pragma once

#include "platform/os.h"
#include "settings/settings.h"

namespace pv {

// For mailbox files and message files; CreateDirectory derives the
// directories' x bits from the same mode.
inline os::CreateMode MailboxMode(const Settings& settings) {
  return os::CreateMode::Exactly(0600 | settings.mailboxmode);
}

}  // namespace pv
