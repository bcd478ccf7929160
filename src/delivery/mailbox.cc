#include "delivery/mailbox.h"

#include "delivery/mailbox_layout.h"
#include "frame/fatal.h"
#include "message/date_lines.h"
#include "message/line_file.h"

namespace pv {

MailboxEntry OpenMailboxEntry(Run& run, std::string_view mailbox, std::string_view blankPairCode,
                              std::string_view separatorCode, uint64_t length) {
  return LayoutOf(run.settings.pop3type).Open(run, mailbox, {blankPairCode, separatorCode, length});
}

std::string DeliverToMailbox(Run& run, std::string_view mailbox, std::string_view workingCopyFile,
                             bool hasFromLine, std::string_view sender) {
  // The working copy is opened first: a single-file mailbox is held by this
  // process from its opening to its commit, and every other writer waits.
  LineFile copy;
  CheckFileError("#14", copy.Open(workingCopyFile, LineFile::kReaderMode));

  // The length of what goes in is known before the first byte: the "From "
  // line has one width whatever the moment, the working copy its size. A
  // layout that changes the bytes on the way takes it as unknown.
  uint64_t length = kUnknownLength;
  if (copy.QuerySize(length) != os::kNoError) length = kUnknownLength;
  if (!hasFromLine && length != kUnknownLength) length += EnvelopeFromLine().size();
  MailboxEntry entry = OpenMailboxEntry(run, mailbox, "#13", "#13/b", length);
  entry.WriteMessage(copy, {hasFromLine, sender});
  copy.Close();
  entry.Commit("#16");
  return entry.StoredPath();
}

}  // namespace pv
