// MBOX: one file MAILDIR + mailbox in the mbox form that Linux mail readers
// and servers parse alike (see mbox_format.h): an envelope line, the message
// with LF line ends and mboxrd quoting, one empty line. The file is held by
// its own lock (as every single-file mailbox) and by the dotlock
// mailbox + ".lock" where the directory allows one (see dot_lock.h); an
// append that fails is cut back. A mailbox file that does not end in an
// empty line gets the line ends it lacks before the message.
#pragma once

#include "delivery/mailbox_layout.h"

namespace pv {

const MailboxLayout& MboxLayout();

}  // namespace pv
