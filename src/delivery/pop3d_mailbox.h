// POP3D: one file MAILDIR + mailbox (no extension); a message is appended to
// its end, after CR LF CR LF when the file already holds a byte.
#pragma once

#include "delivery/mailbox_layout.h"

namespace pv {

const MailboxLayout& Pop3dLayout();

}  // namespace pv
