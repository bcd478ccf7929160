#include "delivery/message_directory.h"

#include <memory>
#include <string>
#include <utility>

#include "delivery/mailbox_modes.h"
#include "delivery/whole_file.h"
#include "frame/fatal.h"
#include "frame/text.h"

namespace pv {

namespace {

// A ".MSG" file written under a hidden name and published at the commit
// (WholeFile): the server never lists a message before it is whole.
class MessageFileEntry : public OpenEntry {
 public:
  // path() is the hidden name until the commit.
  MessageFileEntry(std::unique_ptr<os::SignalBlock> signals, std::unique_ptr<WholeFile> message)
      : OpenEntry(std::move(signals), os::File(), message->hidden_path(), Undo::kNothing, 0),
        message_(std::move(message)) {}

  os::File& Output() override { return message_->file(); }
  void Write(std::string_view bytes) override { message_->file().Write(bytes); }
  void Commit(std::string_view where) override { message_->Publish(where); }
  void Rollback() override { message_->Discard(); }

 private:
  std::unique_ptr<WholeFile> message_;
};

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
  auto message = std::make_unique<WholeFile>(run, directory, ".MSG", MailboxMode(run.settings));
  if (made) message->SyncParentOnPublish();
  return MailboxEntry(std::make_unique<MessageFileEntry>(std::move(signals), std::move(message)));
}

}  // namespace pv
