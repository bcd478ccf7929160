// Local mailboxes in the layout of the POP3 server named by POP3TYPE (one
// file per layout, see mailbox_layout.h):
//
//   POP3D     one file MAILDIR + mailbox; a message is appended to its end
//   UUPC_EXT  one file MAILDIR + mailbox + MAILEXT; the same
//   OS2POPS,  the directory MAILDIR + mailbox + "/"; a message is a new file
//   WEASEL    n + ".MSG" in it (the directory is created when missing)
//
// The mailbox name is used exactly as given; existing path components are
// found whatever their letter case, so an entry "JOE" delivers into an
// existing "mail/joe". In a single-file mailbox a message opens with
// CR LF CR LF when the file already holds a byte, and for UUPC_EXT always with
// the separator of twenty 0x01 bytes and CR LF. Every stored message then
// begins with an envelope "From " line unless it carries one of its own.
//
// A message is all or nothing (see mailbox_entry.h): an entry that is not
// committed is undone before the error is reported, and a committed entry is
// on the disk before the delivery counts as done.
#pragma once

#include <string_view>

#include "delivery/healing_append.h"
#include "delivery/mailbox_entry.h"
#include "delivery/message_directory.h"
#include "delivery/uupc_mailbox.h"
#include "settings/run.h"

namespace pv {

// Opens the mailbox in the POP3TYPE layout and, for a single file, writes the
// leading bytes (a failure is fatal at blankPairCode for CR LF CR LF, at
// separatorCode for the UUPC_EXT separator). Waits while another writer holds
// a single-file mailbox (OpenDeliveryFile). length: the bytes the caller
// will write from start() on, when it knows them beforehand (EntryCodes).
MailboxEntry OpenMailboxEntry(Run& run, std::string_view mailbox, std::string_view blankPairCode,
                              std::string_view separatorCode, uint64_t length = kUnknownLength);

// Stores the working copy in the mailbox: the leading bytes, the "From " line
// unless hasFromLine, then the bytes of the working copy unchanged (the MBOX
// layout writes its own form, with `sender` in its envelope line). Location
// codes: "#13" and "#13/b" the leading bytes, "#14" opening the working copy,
// "#15" the "From " line, "#16" copying the message. Returns the path the
// message is stored under: the mailbox file, or its own new file, as the
// layout names it (os::ResolvePath gives the name on the disk).
std::string DeliverToMailbox(Run& run, std::string_view mailbox, std::string_view workingCopyFile,
                             bool hasFromLine, std::string_view sender = {});

}  // namespace pv
