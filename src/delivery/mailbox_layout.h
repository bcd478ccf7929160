// The layouts of local mailboxes, one per POP3TYPE value, behind one
// interface: a layout opens an entry for one new message in a mailbox; the
// caller writes the message through the entry and commits it, and an entry
// that is not committed is rolled back (see mailbox_entry.h).
//
// Each layout lives in a file of its own (pop3d_mailbox, uupc_mailbox,
// message_directory); the table in mailbox_layout.cc meets each POP3TYPE value
// with its layout.
#pragma once

#include <string_view>

#include "delivery/healing_append.h"
#include "delivery/mailbox_entry.h"
#include "settings/run.h"

namespace pv {

// The location codes a failure while an entry is opened is reported at:
// writing the CR LF CR LF pair that separates messages in a single file, and
// writing the separator line of a layout that has one.
struct EntryCodes {
  std::string_view blank_pair;
  std::string_view separator;
  // The bytes the caller will write from the entry's start() on, when it
  // knows them beforehand (a single file then commits with one sync; see
  // healing_append.h), else kUnknownLength.
  uint64_t length = kUnknownLength;
};

class MailboxLayout {
 public:
  virtual ~MailboxLayout() = default;

  // Opens an entry for one new message in `mailbox` (the name exactly as the
  // caller passes it, below MAILDIR), with whatever leads a message in this
  // layout already written; the entry's file stands where the message's
  // first byte goes. Waits while another writer holds a single-file mailbox.
  // Every failure is fatal (and leaves the mailbox as it was).
  virtual MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const = 0;
};

// The layout of a POP3TYPE value; an unknown value gets POP3D's.
const MailboxLayout& LayoutOf(int pop3type);

}  // namespace pv
