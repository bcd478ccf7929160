/*
 * Carries one message from an opened mailbox file to a commit or an undo. undo_ holds what a
 * rollback still owes; once it is kNothing, the Rollback run by the destructor only closes a file
 * still open. Write errors stay pending in the file until TakeError hands them to a fatal check,
 * which comes before a sync or a letting go. A tail record, where there is one, does the cutting
 * back itself.
 */
#include "delivery/mailbox_entry.h"

#include <utility>

#include "frame/fatal.h"
#include "frame/text.h"
#include "message/charset.h"
#include "message/date_lines.h"

namespace pv {

OpenEntry::OpenEntry(std::unique_ptr<os::SignalBlock> signals, os::File file, std::string path,
                     Undo undo, uint64_t start)
    : signals_(std::move(signals)),
      file_(std::move(file)),
      path_(std::move(path)),
      undo_(undo),
      size_before_(start),
      start_(start) {}

// A derived layout's part is already gone here, so its own undo must run in its own destructor;
// the qualified call runs the base steps.
OpenEntry::~OpenEntry() { OpenEntry::Rollback(); }

void OpenEntry::Write(std::string_view bytes) { file_.Write(bytes); }

void OpenEntry::WriteMessage(LineFile& copy, const EnvelopeFacts& message) {
  os::File& out = Output();
  uint64_t position = start_;
  if (!message.has_from_line) {
    Str from = EnvelopeFromLine();
    out.Write(from.view());
    CheckFileError("#15", out.TakeError());
    position += from.size();
  }
  // The working copy goes in unchanged.
  uint64_t copied = 0;
  CheckFileError("#16", copy.AppendTo(out, position, kNoTable, copied));
}

void OpenEntry::WriteLeading(std::string_view bytes, std::string_view where) {
  file_.Write(bytes);
  CheckFileError(where, file_.TakeError());
  // Only start_ moves: with 100 bytes in the file and 4 leading bytes, start_ becomes 104 while
  // size_before_ stays 100, so a rollback removes the leading bytes too.
  start_ += bytes.size();
  location_ = where;
}

void OpenEntry::RecordTail(HealingAppend tail, uint64_t length, std::string_view where, bool let_go) {
  KeepTail(std::move(tail));
  BeginTail(length, where, let_go);
}

void OpenEntry::KeepTail(HealingAppend tail) {
  tail_ = std::move(tail);
  has_tail_ = true;
}

void OpenEntry::BeginTail(uint64_t length, std::string_view where, bool let_go) {
  tail_.Begin(length, where, let_go);
}

void OpenEntry::Rollback() {
  // Truncating while the file is still held keeps every other writer out.
  if (undo_ == Undo::kCutBack && file_.IsOpen()) {
    if (has_tail_) {
      tail_.Rollback(file_);
    } else {
      file_.Truncate(size_before_);
    }
  }
  if (file_.IsOpen()) file_.Close();
  if (undo_ == Undo::kDelete) os::DeleteFile(path_);
  // Makes a second call harmless: nothing is cut or deleted twice.
  undo_ = Undo::kNothing;
}

void OpenEntry::SyncOnCommit(std::string directory) {
  for (const std::string& named : sync_directories_) {
    if (named == directory) return;
  }
  sync_directories_.push_back(std::move(directory));
}

void OpenEntry::SyncData(std::string_view where) {
  CheckFileError(where, file_.TakeError());
  if (has_tail_) tail_.BeforeSync(file_, where);
  CheckFileError(where, file_.Sync());
}

void OpenEntry::SyncDirectories(std::string_view where) {
  for (const std::string& directory : sync_directories_) {
    CheckFileError(where, os::SyncDirectory(directory));
  }
}

// Repeated calls return true without touching the file, so a Commit after an earlier letting go
// proceeds straight to CommitLettingGo.
bool OpenEntry::LetGoOfFile(std::string_view where) {
  if (let_go_) return true;
  if (!has_tail_ || !tail_.LetsGo()) return false;
  CheckFileError(where, file_.TakeError());
  tail_.BeforeSync(file_, where);
  // From here on other writers may append after the message: it stays.
  undo_ = Undo::kNothing;
  let_go_ = true;
  CheckFileError(where, file_.LetGo());
  return true;
}

// The undo has ended by now, so a failure here is reported but leaves the message in the mailbox.
void OpenEntry::CommitLettingGo(std::string_view where) {
  CheckFileError(where, file_.Sync());
  SyncDirectories(where);
  tail_.AfterLetGoSync(where);
  CheckFileError(where, file_.Close());
}

void OpenEntry::Commit(std::string_view where) {
  if (LetGoOfFile(where)) {
    CommitLettingGo(where);
    return;
  }
  SyncData(where);
  SyncDirectories(where);
  if (has_tail_) tail_.AfterSync(where);
  // The result is kept, not checked at once, because undo_ must be settled first. After a failed
  // close a kDelete entry keeps its undo, so Rollback still removes the new file.
  os::ErrorCode closed = file_.Close();
  // A single file that is no longer held cannot be cut back safely; its
  // data is on the disk already.
  if (undo_ == Undo::kCutBack) undo_ = Undo::kNothing;
  if (closed == os::kNoError) undo_ = Undo::kNothing;
  CheckFileError(where, closed);
}

std::string DirectoryOf(std::string_view path) {
  std::string_view part = DirectoryPart(path);
  return part.empty() ? std::string(".") : std::string(part);
}

}  // namespace pv
