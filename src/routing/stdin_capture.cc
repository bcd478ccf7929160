#include "routing/stdin_capture.h"

#include <memory>

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "frame/text.h"
#include "message/charset.h"
#include "message/line_file.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr uint32_t kWriteMode = os::kAccessWriteOnly | os::kShareDenyWrite | os::kNoInherit;

// Reads standard input on into `output` to its end; the first failure.
os::ErrorCode CopyRest(os::File& input, os::File& output, char* buffer) {
  for (;;) {
    size_t got = 0;
    if (input.Read(buffer, LineFile::kBufferSize, &got) != 0 || got == 0) break;
    if (output.Write(buffer, got) != 0) break;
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
  std::unique_ptr<char[]> buffer(new char[LineFile::kBufferSize]);
  std::string bytes;
  os::ErrorCode e = 0;
  for (;;) {
    size_t got = 0;
    e = input.Read(buffer.get(), LineFile::kBufferSize, &got);
    if (e != 0 || got == 0) break;
    bytes.append(buffer.get(), got);
    if (bytes.size() > kHeldCaptureLimit) break;
    // A regular file read to the size it had a moment ago by a short read
    // is at its end: no read more to hear so.
    if (whole_file && got < LineFile::kBufferSize && bytes.size() >= size) break;
  }
  input.TakeError();
  if (e == 0 && bytes.size() <= kHeldCaptureLimit) {
    Hold(path_, std::move(bytes));
    return;
  }
  CheckFileError("#01", e);
  // Too large to hold: the rest goes through a file of the name.
  os::File output;
  path_ = OpenUniqueFile(run_, output, resolved, "", os::CreateMode::kPrivate);
  on_disk_ = true;
  if (output.Write(bytes) == 0) {
    std::string().swap(bytes);
    e = CopyRest(input, output, buffer.get());
  } else {
    e = output.TakeError();
  }
  // No sync here: until the run ends with success the caller still holds the
  // message, so the capture needs to be on the disk only when the run keeps
  // it (Keep).
  output.Close();
  input.Close();
  if (e == 0) e = output.TakeError();
  if (e != 0) Discard();  // a half capture is nobody's message
  CheckFileError("#01", e);
}

void StdinCapture::ArmTermination() {
  if (standard_input()) {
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
  if (keep_on_termination_) {
    os::KeepOnTermination(path_);
    if (!note_.empty()) os::NoteInRunLock(note_);
  } else {
    os::RemoveOnTermination(path_);
  }
  return true;
}

void StdinCapture::Keep(std::string_view note) {
  os::File file;
  if (held()) {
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
  file.Sync();
  file.Close();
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
  if (on_disk_) {
    on_disk_ = false;
    os::DeleteFile(path_);
  }
}

}  // namespace pv
