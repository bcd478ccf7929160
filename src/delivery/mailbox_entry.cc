#include "delivery/mailbox_entry.h"

#include <utility>

#include "frame/fatal.h"
#include "frame/text.h"

namespace pv {

OpenEntry::OpenEntry(std::unique_ptr<os::SignalBlock> signals, os::File file, std::string path,
                     Undo undo, uint64_t start)
    : signals_(std::move(signals)),
      file_(std::move(file)),
      path_(std::move(path)),
      undo_(undo),
      size_before_(start),
      start_(start) {}

OpenEntry::~OpenEntry() { OpenEntry::Rollback(); }

void OpenEntry::Write(std::string_view bytes) { file_.Write(bytes); }

void OpenEntry::WriteLeading(std::string_view bytes, std::string_view where) {
  file_.Write(bytes);
  CheckFileError(where, file_.TakeError());
  start_ += bytes.size();
  location_ = where;
}

void OpenEntry::RecordTail(HealingAppend tail, uint64_t length, std::string_view where) {
  tail_ = std::move(tail);
  has_tail_ = true;
  tail_.Begin(length, where);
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
  undo_ = Undo::kNothing;
}

void OpenEntry::Commit(std::string_view where) {
  CheckFileError(where, file_.TakeError());
  if (has_tail_) tail_.BeforeSync(file_, where);
  CheckFileError(where, file_.Sync());
  for (const std::string& directory : sync_directories_) {
    CheckFileError(where, os::SyncDirectory(directory));
  }
  if (has_tail_) tail_.AfterSync(where);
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
