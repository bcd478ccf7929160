// Local mailboxes in the layout of the POP3 server named by POP3TYPE.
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
// A message is all or nothing: while an entry is open the termination
// signals are held back, and an entry that is not committed (a fatal error
// part-way through) is undone before the error is reported — a single file is
// cut back to its size before the delivery, a new ".MSG" file is deleted. A
// committed entry is on the disk before the delivery counts as done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// The bytes that separate messages in a UUPC_EXT mailbox.
inline constexpr std::string_view kUupcSeparator =
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\n";

// One message being written into a mailbox.
class MailboxEntry {
 public:
  MailboxEntry(MailboxEntry&& other) noexcept;
  MailboxEntry& operator=(MailboxEntry&&) = delete;
  MailboxEntry(const MailboxEntry&) = delete;
  MailboxEntry& operator=(const MailboxEntry&) = delete;
  // Undoes the entry unless it was committed.
  ~MailboxEntry();

  // The open mailbox file; after OpenMailboxEntry it stands at start().
  os::File& file() { return file_; }
  // The mailbox file or the new ".MSG" file.
  const std::string& path() const { return path_; }
  // The offset at which the message's first byte goes.
  uint64_t start() const { return start_; }

  // Puts the entry on the disk (file data, and the directory entry of a file
  // created for it) and closes it. A failure is a fatal file error at `where`,
  // or without it at the last location code the entry was opened with; what
  // can still be undone then is undone.
  void Commit(std::string_view where);
  void Commit() { Commit(location_); }

 private:
  enum class Undo { kNothing, kCutBack, kDelete };

  MailboxEntry(std::unique_ptr<os::SignalBlock> signals, os::File file, std::string path, Undo undo,
               uint64_t start);
  void Rollback();

  friend MailboxEntry OpenMailboxEntry(Run&, std::string_view, std::string_view, std::string_view);
  friend MailboxEntry CreateMailboxMessageFile(Run&, std::string_view);

  // Declared first, so the signals come back only after the file is whole
  // or undone and closed.
  std::unique_ptr<os::SignalBlock> signals_;
  os::File file_;
  std::string path_;
  Undo undo_ = Undo::kNothing;
  uint64_t size_before_ = 0;  // kCutBack: the size of the file before the delivery
  uint64_t start_ = 0;
  std::string location_;  // the location code of the last step
  std::vector<std::string> sync_directories_;  // directories that got a new entry
};

// Opens the mailbox in the POP3TYPE layout and, for a single file, writes the
// leading bytes (a failure is fatal at blankPairCode for CR LF CR LF, at
// separatorCode for the UUPC_EXT separator). Waits while another writer holds
// a single-file mailbox (OpenDeliveryFile).
MailboxEntry OpenMailboxEntry(Run& run, std::string_view mailbox, std::string_view blankPairCode,
                              std::string_view separatorCode);

// A new ".MSG" file in the directory MAILDIR + mailbox + "/", which is made
// when it does not exist. "Invalid path: " when it cannot be.
MailboxEntry CreateMailboxMessageFile(Run& run, std::string_view mailbox);

// Stores the working copy in the mailbox: the leading bytes, the "From " line
// unless hasFromLine, then the bytes of the working copy unchanged. Location
// codes: "#13" and "#13/b" the leading bytes, "#14" opening the working copy,
// "#15" the "From " line, "#16" copying the message.
void DeliverToMailbox(Run& run, std::string_view mailbox, std::string_view workingCopyFile,
                      bool hasFromLine);

}  // namespace pv
