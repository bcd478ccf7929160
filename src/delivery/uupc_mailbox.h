// UUPC_EXT: one file MAILDIR + mailbox + MAILEXT; a message is appended to its
// end, after CR LF CR LF when the file already holds a byte, and always
// after the separator of twenty 0x01 bytes and CR LF.
#pragma once

#include <string_view>

#include "delivery/mailbox_layout.h"

namespace pv {

// The bytes that separate messages in a UUPC_EXT mailbox.
inline constexpr std::string_view kUupcSeparator =
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\n";

const MailboxLayout& UupcLayout();

}  // namespace pv
