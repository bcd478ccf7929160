// OS2POPS and WEASEL: the directory MAILDIR + mailbox + "/"; a message is a
// new file n + ".MSG" in it, and the directory is made on the first delivery.
#pragma once

#include <string_view>

#include "delivery/mailbox_layout.h"

namespace pv {

const MailboxLayout& MessageDirectoryLayout();

// A new ".MSG" file in the directory MAILDIR + mailbox + "/", which is made
// when it does not exist; existing path components are found whatever their
// letter case. "Invalid path: " when the directory cannot be made; a mailbox
// directory that is a symbolic link is refused ("Cannot create a unique file
// in "). The file is written under a hidden name and appears under its
// number, whole, at the commit (WholeFile); undone by removing it.
MailboxEntry CreateMailboxMessageFile(Run& run, std::string_view mailbox);

}  // namespace pv
