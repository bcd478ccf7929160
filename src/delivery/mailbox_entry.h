// One message being written into a mailbox, whatever its layout: the undo
// object every layout opens its entries with.
//
// A message is all or nothing: while an entry is open the termination
// signals are held back, and an entry that is not committed (a fatal error
// part-way through) is undone before the error is reported — a single file is
// cut back to its size before the delivery, a new file is deleted. A
// committed entry is on the disk before the delivery counts as done. A
// single file's entry with a tail record (RecordTail) is also cut back by the
// next writer when this process is killed outright before its commit.
//
// A layout whose entries need more than that (bytes changed on their way in,
// a file moved into place or a lock let go at the commit) derives from
// OpenEntry and overrides what it must of Output, Write, WriteMessage, Commit
// and Rollback; the callers only ever see the MailboxEntry handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/healing_append.h"
#include "message/line_file.h"
#include "platform/os.h"

namespace pv {

// What a layout may need to know of the message it stores.
struct EnvelopeFacts {
  bool has_from_line = false;  // the header holds an envelope "From " line
  std::string_view sender;     // the first sender address; empty when there is none
};

// The state of one open entry, as a layout makes it.
class OpenEntry {
 public:
  // What undoing an entry that was not committed does.
  enum class Undo { kNothing, kCutBack, kDelete };

  // Takes over the held signals and the open file. kCutBack cuts `path` back
  // to `start` bytes, kDelete removes it.
  OpenEntry(std::unique_ptr<os::SignalBlock> signals, os::File file, std::string path, Undo undo,
            uint64_t start);
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;
  virtual ~OpenEntry();

  os::File& file() { return file_; }
  const std::string& path() const { return path_; }
  // The offset at which the message's first byte goes.
  uint64_t start() const { return start_; }
  // The location code of the last step, reported by a Commit without one.
  const std::string& location() const { return location_; }

  // After the commit: the path the message is stored under, the mailbox
  // file or the message's own file.
  virtual std::string StoredPath() const { return path_; }

  // Where the callers write message bytes of their own (a report): file(),
  // unless the layout changes the bytes on their way in.
  virtual os::File& Output() { return file_; }
  // Writes message bytes at the current position; a failure is left pending
  // in file() for the next check.
  virtual void Write(std::string_view bytes);
  // Writes the message of `copy` (a file open at its first byte): unless
  // message.has_from_line, an envelope "From " line (a failure fatal at
  // "#15"), then the bytes of the copy unchanged ("#16").
  virtual void WriteMessage(LineFile& copy, const EnvelopeFacts& message);
  // Puts the entry on the disk (file data, and the directory entries that are
  // new) and closes it. A failure is a fatal file error at `where`; what can
  // still be undone then is undone.
  virtual void Commit(std::string_view where);
  // Undoes the entry unless it was committed, and closes it. Safe to call
  // more than once.
  virtual void Rollback();

  // For the layouts while they open an entry: writes bytes that lead the
  // message, a failure fatal at `where`; the message then starts after them.
  void WriteLeading(std::string_view bytes, std::string_view where);
  void SetLocation(std::string_view where) { location_ = where; }
  // A directory whose new entry the commit must sync (once, however often
  // it is named).
  void SyncOnCommit(std::string directory);
  // For a kCutBack entry, before its first byte: the append leaves a tail
  // record (healing_append.h), taken over from the healing that preceded the
  // opening (HoldMailboxFile), for an append of `length` bytes, leading bytes
  // included (kUnknownLength when the caller cannot tell). The commit then
  // syncs and removes the record, a rollback cuts back and removes it.
  // Failure: file error at `where`.
  // With `let_go`, the commit lets the other writers have the file once the
  // append is whole and syncs it after that (see healing_append.h), so that
  // writers one after another sync together: the message is never cut back
  // once it was let go of.
  void RecordTail(HealingAppend tail, uint64_t length, std::string_view where, bool let_go = false);
  // The same in two steps, for a layout that learns the length only once
  // the bytes are made: KeepTail takes the record over, BeginTail writes it,
  // before the first byte of the append goes into the file.
  void KeepTail(HealingAppend tail);
  void BeginTail(uint64_t length, std::string_view where, bool let_go = false);
  // For such an entry whose message is whole: lets the other writers have
  // the file now (the commit, which does it too, then only syncs); false,
  // doing nothing, for an entry that cannot let go before its sync.
  // Failure: file error at `where`.
  bool LetGoOfFile(std::string_view where);

 protected:
  // The steps of a commit, for a layout that puts more between them: the
  // file's data to the disk, the directories of SyncOnCommit to the disk
  // (each a fatal file error at `where`), and the end of the undo once the
  // entry no longer needs it.
  void SyncData(std::string_view where);
  void SyncDirectories(std::string_view where);
  void Settle() { undo_ = Undo::kNothing; }
  // The commit of an append whose file was let go of before its sync.
  void CommitLettingGo(std::string_view where);

 private:
  // Declared first, so the signals come back only after the file is whole
  // or undone and closed.
  std::unique_ptr<os::SignalBlock> signals_;
  os::File file_;
  std::string path_;
  Undo undo_ = Undo::kNothing;
  uint64_t size_before_ = 0;  // kCutBack: the size of the file before the delivery
  uint64_t start_ = 0;
  std::string location_;
  std::vector<std::string> sync_directories_;
  HealingAppend tail_;  // only used after RecordTail
  bool has_tail_ = false;
  bool let_go_ = false;  // the other writers may have the file
};

// The handle the callers hold: an entry that is undone when the handle goes
// out of scope without a commit.
class MailboxEntry {
 public:
  explicit MailboxEntry(std::unique_ptr<OpenEntry> entry) : entry_(std::move(entry)) {}
  MailboxEntry(MailboxEntry&& other) noexcept = default;
  MailboxEntry& operator=(MailboxEntry&&) = delete;
  MailboxEntry(const MailboxEntry&) = delete;
  MailboxEntry& operator=(const MailboxEntry&) = delete;
  // Undoes the entry unless it was committed.
  ~MailboxEntry() {
    if (entry_) entry_->Rollback();
  }

  // The file to write the message into; after the opening it stands at
  // start() (for a layout that changes the bytes, a file of its own that the
  // commit copies in).
  os::File& file() { return entry_->Output(); }
  // The mailbox file or the new message file.
  const std::string& path() const { return entry_->path(); }
  uint64_t start() const { return entry_->start(); }
  // Writes message bytes the way the layout stores them (see OpenEntry::Write).
  void Write(std::string_view bytes) { entry_->Write(bytes); }
  // See OpenEntry::WriteMessage.
  void WriteMessage(LineFile& copy, const EnvelopeFacts& message) { entry_->WriteMessage(copy, message); }

  // See OpenEntry::Commit; without `where`, the last location code the entry
  // was opened with.
  void Commit(std::string_view where) { entry_->Commit(where); }
  void Commit() { entry_->Commit(entry_->location()); }

  // See OpenEntry::StoredPath.
  std::string StoredPath() const { return entry_->StoredPath(); }

  OpenEntry& entry() { return *entry_; }

 private:
  std::unique_ptr<OpenEntry> entry_;
};

// The directory that holds a file: the path up to its last "/", or "." for
// a bare name (the directory a new file's entry must be synced in).
std::string DirectoryOf(std::string_view path);

}  // namespace pv
