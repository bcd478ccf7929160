#include "delivery/mbox_mailbox.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "delivery/dot_lock.h"
#include "delivery/mbox_format.h"
#include "delivery/single_file_mailbox.h"
#include "delivery/staged_output.h"
#include "frame/fatal.h"
#include "message/date_lines.h"

namespace pv {

namespace {

constexpr size_t kBlock = 65536;

// The line ends a mailbox of `size` bytes lacks before a new envelope line:
// it must end in an empty line. Read through a handle of its own, which
// takes no lock.
std::string_view MissingLineEnds(const std::string& name, uint64_t size) {
  if (size == 0) return {};
  os::File reader;
  char tail[2] = {0, 0};
  size_t read = 0;
  const uint64_t from = size >= 2 ? size - 2 : 0;
  if (reader.Open(name, os::kAccessReadOnly | os::kShareDenyNone, os::OpenAction::kOpenExisting) != 0 ||
      reader.Seek(from) != 0 || reader.Read(tail, sizeof(tail), &read) != 0) {
    return "\n\n";  // one empty line too many is harmless, one too few is not
  }
  if (read == 2 && tail[0] == '\n' && tail[1] == '\n') return {};
  if (read >= 1 && tail[read - 1] == '\n') return "\n";
  return "\n\n";
}

class MboxEntry : public OpenEntry {
 public:
  // The append starts with `leading` (the line ends the mailbox lacks);
  // `where` is the location of the tail record's failures.
  MboxEntry(Run& run, HeldMailboxFile held, std::string name, std::unique_ptr<DotLock> lock,
            std::string_view leading, std::string_view where)
      : OpenEntry(std::move(held.signals), std::move(held.file), std::move(name), Undo::kCutBack, held.size),
        run_(run),
        lock_(std::move(lock)),
        out_(leading),
        where_(where) {}

  os::File& Output() override { return staged_.File(run_); }

  void Write(std::string_view bytes) override {
    Format(std::string_view()).Add(bytes, out_);
    if (out_.size() >= kBlock) Drain();
  }

  void WriteMessage(LineFile& copy, const EnvelopeFacts& message) override {
    Format(message.sender);
    for (;;) {
      size_t length = 0;
      CheckFileError("#16", copy.ReadBlock(kBlock, length));
      if (length == 0) break;
      Write(std::string_view(copy.buffer(), length));
      CheckFileError("#16", file().TakeError());
    }
  }

  void Commit(std::string_view where) override {
    // What the callers wrote into the staging file goes in now.
    staged_.Replay(where, [&](std::string_view bytes) {
      Write(bytes);
      CheckFileError(where, file().TakeError());
    });
    Format(std::string_view()).Finish(out_);
    // A message whose whole entry is still in memory: the record knows the
    // length before the first byte, and the commit syncs only the mailbox.
    if (!begun_) Begin(out_.size());
    Drain();
    OpenEntry::Commit(where);
    lock_->Release();
  }

  void Rollback() override {
    staged_.Drop();
    OpenEntry::Rollback();
    lock_->Release();
  }

 private:
  // The form of this message, made on first use; a sender given later is not
  // taken.
  MboxFormat& Format(std::string_view sender) {
    if (!format_) format_.emplace(sender, AsctimeDate(os::LocalDateTime()).view());
    return *format_;
  }

  // The tail record goes in before the first byte (healing_append.h).
  void Begin(uint64_t length) {
    BeginTail(length, where_);
    begun_ = true;
  }

  void Drain() {
    // The quoting and the line ends change the length on the way: a record
    // begun before the end is known learns the final size at the commit.
    if (!begun_) Begin(kUnknownLength);
    file().Write(out_);
    out_.clear();
  }

  Run& run_;
  std::unique_ptr<DotLock> lock_;
  std::optional<MboxFormat> format_;
  std::string out_;
  std::string where_;
  bool begun_ = false;
  StagedOutput staged_;
};

class MboxMailbox : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    const std::string name = run.settings.maildir + std::string(mailbox);
    // The dotlock first, as the other writers take them.
    auto lock = std::make_unique<DotLock>();
    lock->Take(run, os::ResolvePath(name));
    HeldMailboxFile held = HoldMailboxFile(run, name, codes.blank_pair);
    const bool created = held.created;
    const uint64_t size = held.size;
    HealingAppend tail = std::move(held.tail);
    const std::string_view missing = MissingLineEnds(os::ResolvePath(name), size);
    auto entry = std::make_unique<MboxEntry>(run, std::move(held), name, std::move(lock), missing, codes.blank_pair);
    entry->SetLocation(codes.blank_pair);
    if (created) entry->SyncOnCommit(DirectoryOf(os::ResolvePath(name)));
    // Begun with the first byte that goes into the mailbox.
    entry->KeepTail(std::move(tail));
    return MailboxEntry(std::move(entry));
  }
};

}  // namespace

const MailboxLayout& MboxLayout() {
  static const MboxMailbox layout;
  return layout;
}

}  // namespace pv
