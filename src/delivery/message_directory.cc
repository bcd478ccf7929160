#include "delivery/message_directory.h"

#include <memory>
#include <string>
#include <utility>

#include "delivery/mailbox_modes.h"
#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "frame/text.h"

namespace pv {

namespace {

class MessageDirectory : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    MailboxEntry entry = CreateMailboxMessageFile(run, mailbox);
    entry.entry().SetLocation(codes.blank_pair);
    return entry;
  }
};

}  // namespace

const MailboxLayout& MessageDirectoryLayout() {
  static const MessageDirectory layout;
  return layout;
}

MailboxEntry CreateMailboxMessageFile(Run& run, std::string_view mailbox) {
  auto signals = std::make_unique<os::SignalBlock>();
  // Resolve first, so that "JOE" finds an existing "joe" and is not made
  // beside it.
  std::string directory = os::ResolvePath(run.settings.maildir + std::string(mailbox));
  const bool made = os::CreateDirectory(directory, MailboxMode(run.settings)) == os::kNoError;
  const bool linked = os::IsSymbolicLink(directory);
  AddBackslash(directory);
  // A link planted as a mailbox would lead the message out of MAILDIR.
  if (linked) FatalError("Cannot create a unique file in " + directory);
  os::File file;
  std::string name = OpenUniqueFile(run, file, directory, ".MSG", MailboxMode(run.settings));
  auto entry = std::make_unique<OpenEntry>(std::move(signals), std::move(file), std::move(name),
                                           OpenEntry::Undo::kDelete, 0);
  entry->SyncOnCommit(directory);
  if (made) entry->SyncOnCommit(DirectoryOf(run.settings.maildir + std::string(mailbox)));
  return MailboxEntry(std::move(entry));
}

}  // namespace pv
