#include "frame/log.h"

#include "frame/trap_log.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr std::string_view kLogMutex = "\\SEM32\\Postvane\\Log";
constexpr uint32_t kLogMutexWaitMs = 8000;
constexpr size_t kMaxEntryText = 233;

Str TwoDigits(int value) { return PadLeft(IntToStr(value), 2, '0'); }

// Opens the log for appending: the file as it is, else created. Creation
// never truncates: an existing file is only ever opened.
os::ErrorCode OpenForAppend(const std::string& path, os::File& file) {
  // Appending in one step: an entry written after the mutex timed out (or
  // by a writer that could not open it) never lands on another entry.
  constexpr uint32_t kMode = os::kAccessWriteOnly | os::kShareDenyNone | os::kNoInherit | os::kAppendOnly;
  os::ErrorCode e = file.Open(path, kMode, os::OpenAction::kOpenExisting);
  if (e == os::kFileNotFound || e == os::kOpenFailed) {
    e = file.Open(path, kMode, os::OpenAction::kOpenOrCreate);
  }
  return e;
}

}  // namespace

Str DateText() {
  os::DateTime now = os::LocalDateTime();
  return TwoDigits(now.day) + "/" + TwoDigits(now.month) + "/" + PadLeft(IntToStr(now.year), 4, '0');
}

Str TimeText() {
  os::DateTime now = os::LocalDateTime();
  return TwoDigits(now.hours) + ":" + TwoDigits(now.minutes) + ":" + TwoDigits(now.seconds);
}

Str BootDriveText() {
  uint32_t drive = os::BootDriveNumber();
  if (drive < 1 || drive > 26) return Str();
  Str text;
  text += static_cast<char>('A' + drive - 1);
  text += ':';
  return text;
}

std::string DefaultLogFile() {
  std::string path = os::NativePath(std::string(BootDriveText().view()) + "\\Postvane.Log");
  // Drive C: that is the file system's root (no POSTVANE_DRIVE_C) gets no
  // log file of its own: the log goes where logs go.
  if (DirectoryPart(path) == "/") path = std::string(kRootDefaultLog);
  return path;
}

void Log::SetFile(std::string_view path) {
  file_ = std::string(path);
  SetTrapLogFile(file_);
}

void Log::UseDefaultIfEmpty() {
  if (file_.empty()) SetFile(DefaultLogFile());
}

void Log::Write(std::string_view text) {
  if (file_.empty()) return;
  os::MutexSemaphore mutex;
  if (mutex.Open(kLogMutex) != 0 && mutex.Create(kLogMutex) != 0 && mutex.Open(kLogMutex) != 0) {
    return;
  }
  mutex.Request(kLogMutexWaitMs);  // after a time-out the entry is written anyway

  os::File file;
  if (OpenForAppend(file_, file) != 0) {
    SetFile(DefaultLogFile());
    OpenForAppend(file_, file);
  }
  if (file.IsOpen()) {
    std::string entry;
    entry.reserve(256);
    entry.append(DateText().view());
    entry += ' ';
    entry.append(TimeText().view());
    entry += ' ';
    entry.append(text.substr(0, text.size() < kMaxEntryText ? text.size() : kMaxEntryText));
    entry.append("\r\n");
    // Opened for appending: the one write lands at the end of the file as
    // it is at that moment, without a move there first.
    file.Write(entry);
    file.Close();
  }
  mutex.Close();  // closing lets the mutex go
}

}  // namespace pv
