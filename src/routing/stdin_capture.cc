#include "routing/stdin_capture.h"

#include <memory>

#include "delivery/unique_file.h"
#include "delivery/whole_file.h"
#include "frame/fatal.h"
#include "frame/text.h"
#include "message/charset.h"
#include "message/line_file.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr uint32_t kWriteMode = os::kAccessWriteOnly | os::kShareDenyWrite | os::kNoInherit;

// Reads standard input on into `output` to its end, counting the bytes in
// `size`; the first failure.
os::ErrorCode CopyRest(os::File& input, os::File& output, char* buffer, uint64_t& size) {
  for (;;) {
    size_t got = 0;
    if (input.Read(buffer, LineFile::kBufferSize, &got) != 0 || got == 0) break;
    if (output.Write(buffer, got) != 0) break;
    size += got;
  }
  os::ErrorCode e = input.TakeError();
  return e != 0 ? e : output.TakeError();
}

}  // namespace

StdinCapture::~StdinCapture() { Discard(); }

std::string StdinCapture::ChooseName(std::string_view directory) {
  // The directory is checked first, as the file that a capture makes needs it.
  if (!os::IsDirectory(directory)) FatalError("Invalid path: " + std::string(directory));
  std::string resolved(directory);
  AddBackslash(resolved);
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    path_ = resolved + std::string(IntToStr(static_cast<int32_t>(run_.random.Below(100000000))).view());
    if (HeldMessage::Find(path_) == nullptr) break;
  }
  return resolved;
}

void StdinCapture::HoldBytes(std::string_view directory, std::string bytes) {
  ChooseName(directory);
  Hold(path_, std::move(bytes));
}

void StdinCapture::Take(std::string_view directory) {
  const std::string resolved = ChooseName(directory);
  // A large message that standard input's regular file holds from its start
  // is read where it lies: nothing is copied.
  uint64_t size = 0;
  const bool whole_file = os::StandardInputIsWholeFile(&size);
  if (whole_file && size > kHeldCaptureLimit) {
    os::File probe;
    if (probe.ReopenStandardInput() == os::kNoError) {
      HoldStandardInput(path_, size);
      return;
    }
  }
  os::File input;
  CheckFileError("Error reading StdIn", input.OpenStandardInput());
  std::string bytes;
  os::ErrorCode e = 0;
  if (whole_file && size < LineFile::kBufferSize) {
    // A small message in standard input's regular file is read straight
    // into the room it is held in: a read of one byte more than its size
    // that gets its size is at its end. Anything else goes on as below.
    bytes.resize(static_cast<size_t>(size) + 1);
    size_t got = 0;
    e = input.Read(bytes.data(), bytes.size(), &got);
    bytes.resize(got);
    if (e == 0 && got == size) {
      input.TakeError();
      Hold(path_, std::move(bytes));
      return;
    }
  }
  std::unique_ptr<char[]> buffer(new char[LineFile::kBufferSize]);
  size_t pending = 0;  // bytes read into the buffer that do not fit the held limit
  for (;;) {
    if (e != 0) break;
    size_t got = 0;
    e = input.Read(buffer.get(), LineFile::kBufferSize, &got);
    if (e != 0 || got == 0) break;
    if (bytes.size() + got > kHeldCaptureLimit) {
      pending = got;
      break;
    }
    // Past one block the room for all that may be held is taken at once, so
    // the string never grows beyond it.
    if (bytes.size() + got > LineFile::kBufferSize && bytes.capacity() < kHeldCaptureLimit) {
      bytes.reserve(kHeldCaptureLimit);
    }
    bytes.append(buffer.get(), got);
    // A regular file read to the size it had a moment ago by a short read
    // is at its end: no read more to hear so.
    if (whole_file && got < LineFile::kBufferSize && bytes.size() >= size) break;
  }
  input.TakeError();
  if (e == 0 && pending == 0) {
    Hold(path_, std::move(bytes));
    return;
  }
  CheckFileError("#01", e);
  // Too large to hold: the rest goes into a file without a name.
  e = WriteUnnamed(resolved, bytes, pending, input, buffer.get());
  input.Close();
  CheckFileError("#01", e);
}

os::ErrorCode StdinCapture::WriteUnnamed(const std::string& directory, std::string& bytes, size_t pending,
                                         os::File& input, char* buffer) {
  const os::ErrorCode opened = spool_.Open(directory, true);
  if (opened == os::kPathNotFound || opened == os::kFileNotFound) FatalError("Invalid path: " + directory);
  if (opened != os::kNoError) FatalError("Cannot create a unique file in " + directory);
  bool nameless = false;
  std::string hidden;
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    hidden = ".pv-" + run_.run_id + "-capture" +
             std::string(IntToStr(static_cast<int32_t>(run_.random.Below(100000000))).view()) +
             std::string(kHiddenExtension);
    const os::ErrorCode e = unnamed_.OpenUnnamed(spool_, hidden, os::CreateMode::kPrivate, &nameless);
    if (e == os::kNoError) break;
    if (nameless || e != os::kOpenFailed) break;  // not a name that is taken: another will not do
  }
  if (!unnamed_.IsOpen()) FatalError("Cannot create a unique file in " + directory);
  unnamed_.TakeError();
  if (!nameless) {
    // A hidden file of this run's: the sweep finds it after a kill, a
    // termination signal removes it.
    hidden_name_ = hidden;
    os::RemoveOnTermination(spool_.path() + hidden_name_);
  }
  uint64_t size = bytes.size() + pending;
  os::ErrorCode e = unnamed_.Write(bytes);
  std::string().swap(bytes);
  if (e == 0) e = unnamed_.Write(buffer, pending);
  if (e == 0) e = CopyRest(input, unnamed_, buffer, size);
  if (e == 0) e = unnamed_.TakeError();
  // No sync here: until the run ends with success the caller still holds the
  // message, so the capture needs to be on the disk only when the run keeps
  // it (Keep).
  if (e != 0) {
    DropUnnamed();  // a half capture is nobody's message
    return e;
  }
  HoldOpenFile(path_, size, unnamed_);
  return 0;
}

bool StdinCapture::NameUnnamed(bool fresh) {
  const std::string directory = spool_.path();
  for (int candidate = 0; candidate < (fresh ? kUniqueFileCandidates : 1); ++candidate) {
    const std::string name = path_.substr(path_.rfind('/') + 1);
    const os::ErrorCode e = hidden_name_.empty() ? unnamed_.NameIn(spool_, name)
                                                 : spool_.LinkToNewName(hidden_name_, name);
    unnamed_.TakeError();
    if (e == os::kNoError) {
      if (!hidden_name_.empty()) {
        spool_.Remove(hidden_name_);
        hidden_name_.clear();
      }
      return true;
    }
    if (e != os::kOpenFailed) return false;
    // The name was taken meanwhile: the message goes under a new one.
    path_ = directory + std::string(IntToStr(static_cast<int32_t>(run_.random.Below(100000000))).view());
  }
  return false;
}

void StdinCapture::DropUnnamed() {
  if (unnamed_.IsOpen()) unnamed_.Close();
  unnamed_.TakeError();
  if (!hidden_name_.empty()) {
    spool_.Remove(hidden_name_);
    hidden_name_.clear();
  }
  spool_.Close();
}

void StdinCapture::ArmTermination() {
  if (unnamed_.IsOpen()) {
    os::NameOnTermination(unnamed_, hidden_name_.empty() ? std::string() : spool_.path() + hidden_name_, path_,
                          note_);
  } else if (standard_input()) {
    os::WriteOutStandardInputOnTermination(path_, size(), note_);
  } else {
    os::WriteOutOnTermination(path_, bytes().data(), bytes().size(), note_);
  }
}

void StdinCapture::KeepOnTermination(std::string_view note) {
  keep_on_termination_ = true;
  note_ = std::string(note);
  if (held()) {
    ArmTermination();
  } else if (on_disk_) {
    os::KeepOnTermination(path_);
    if (!note_.empty()) os::NoteInRunLock(note_);
  }
}

bool StdinCapture::WriteOut(os::File& file) {
  if (file.Open(path_, kWriteMode | os::kExactName, os::OpenAction::kCreateNew, os::CreateMode::kPrivate) != 0) {
    file.TakeError();
    return false;
  }
  on_disk_ = true;
  if (!CopyInto(file)) {
    file.Close();
    Discard();
    return false;
  }
  return true;
}

bool StdinCapture::CopyInto(os::File& file) {
  if (!standard_input()) return file.Write(bytes()) == os::kNoError;
  LineFile in;
  if (in.Open(path_) != os::kNoError) return false;
  uint64_t copied = 0;
  const os::ErrorCode e = in.AppendTo(file, 0, kNoTable, copied);
  in.Close();
  file.TakeError();
  return e == os::kNoError && copied == size();
}

bool StdinCapture::PutOnDisk() {
  if (!held()) return on_disk_;
  os::ForgetHeldOnTermination();
  if (unnamed_.IsOpen()) {
    // The file is there already: it only needs its name.
    if (!NameUnnamed(false)) {
      if (keep_on_termination_) ArmTermination();
      return false;
    }
    Release();
    DropUnnamed();
    on_disk_ = true;
  } else {
    os::File file;
    if (!WriteOut(file)) {
      if (keep_on_termination_) ArmTermination();
      return false;
    }
    const bool written = file.Close() == 0 && file.TakeError() == 0;
    if (!written) {
      Discard();
      return false;
    }
    Release();
  }
  if (keep_on_termination_) {
    os::KeepOnTermination(path_);
    if (!note_.empty()) os::NoteInRunLock(note_);
  } else {
    os::RemoveOnTermination(path_);
  }
  return true;
}

void StdinCapture::Keep(std::string_view note) {
  // A termination signal waits until the message is kept: between the
  // handler's arming being dropped and the name, it would lose it.
  os::SignalBlock whole;
  os::File file;
  if (unnamed_.IsOpen()) {
    os::ForgetHeldOnTermination();
    // Whole and synced before it has a name.
    if (unnamed_.Sync() != os::kNoError || !NameUnnamed(true)) {
      unnamed_.TakeError();
      return;
    }
    Release();
    DropUnnamed();
  } else if (held()) {
    os::ForgetHeldOnTermination();
    if (!WriteOut(file)) {
      if (!held()) return;  // the copy failed: nothing to keep
      // The name was taken meanwhile: the message goes under a new one.
      std::string directory(DirectoryPart(path_));
      std::string fresh = OpenUniqueFile(run_, file, directory, "", os::CreateMode::kPrivate);
      // Read under the old name (which the held message answers to) into
      // the new one.
      const bool copied = CopyInto(file);
      path_ = std::move(fresh);
      on_disk_ = true;
      if (!copied) return;
    }
    Release();
  } else if (!on_disk_ ||
             file.Open(path_, os::kAccessReadOnly | os::kShareDenyNone | os::kExactName,
                       os::OpenAction::kOpenExisting) != 0) {
    return;  // already routed and deleted: nothing is kept
  }
  if (file.IsOpen()) {
    file.Sync();
    file.Close();
  }
  std::string_view directory = DirectoryPart(path_);
  os::SyncDirectory(directory.empty() ? std::string_view(".") : directory);
  // Kept: nothing removes it now, and the lock file lists it.
  on_disk_ = false;
  os::KeepOnTermination(path_);
  if (!note.empty()) os::NoteInRunLock(note);
}

void StdinCapture::Discard() {
  if (held()) {
    os::ForgetHeldOnTermination();
    Release();
  }
  DropUnnamed();
  if (on_disk_) {
    on_disk_ = false;
    os::DeleteFile(path_);
  }
}

}  // namespace pv
