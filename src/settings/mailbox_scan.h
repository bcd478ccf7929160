// The scan of the mailbox directory that fills the USERS list when the
// configuration names "*" as a user.
//
// ScanMailboxes appends to settings.users, after what is already there and in
// the order the file system returns them, the mailbox names found directly
// under settings.maildir: the files for POP3D and UUPC_EXT, the directories
// for OS2POPS and WEASEL. For UUPC_EXT with a MAILEXT, only files with that
// extension are taken and the extension is cut off the name. Hidden names
// (beginning with ".") are never found. A missing directory yields no names;
// nothing is ever reported.
#pragma once

#include "settings/settings.h"

namespace pv {

void ScanMailboxes(Settings& settings);

}  // namespace pv
