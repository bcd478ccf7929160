// MAILDIR: the directory MAILDIR + mailbox + "/" with tmp/, new/ and cur/,
// made on the first delivery (0700, or as MAILBOXMODE widens it). A message
// is written into tmp/ under a hidden name of this run, synced, and moved
// into new/ under the usual unique name, seconds + ".M" + microseconds + "P"
// + process id + "R" + random + "." + host, with ",S=" + its size appended;
// new/ is synced then. The move never replaces a file, and until it the
// message is nowhere a reader looks; a delivery that fails leaves nothing in
// tmp/. No lock is taken: readers never see a message half-written.
//
// A mailbox "user/Folder" is the Maildir++ folder ".Folder" of user's Maildir
// (a deeper "user/A/B" is ".A.B"), made with its "maildirfolder" file. A
// message carries no envelope "From " line: one that the message brings
// along is left out.
#pragma once

#include <string>
#include <string_view>

#include "delivery/mailbox_layout.h"

namespace pv {

const MailboxLayout& MaildirLayout();

// The unique part of a new message's name in new/ (before ",S=").
std::string MaildirUniqueName(Run& run);

}  // namespace pv
