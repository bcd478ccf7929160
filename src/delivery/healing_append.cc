#include "delivery/healing_append.h"

#include <cstdio>

#include "frame/fatal.h"

namespace pv {

namespace {

constexpr size_t kFieldWidth = 20;
constexpr size_t kRecordSize = 4 * (kFieldWidth + 1);
constexpr std::string_view kUnknownField = "--------------------";
constexpr uint32_t kRecordMode = os::kAccessReadWrite | os::kShareDenyNone | os::kExactName;

struct TailRecord {
  uint64_t before = 0;
  uint64_t after = kUnknownLength;  // kUnknownLength: not known
  uint64_t device = 0;
  uint64_t inode = 0;
};

std::string Field(uint64_t value) {
  if (value == kUnknownLength) return std::string(kUnknownField);
  char text[kFieldWidth + 1];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(value));
  return text;
}

std::string Format(const TailRecord& record) {
  return Field(record.before) + " " + Field(record.after) + " " + Field(record.device) + " " +
         Field(record.inode) + "\n";
}

// One field of a record; false when it is not 20 digits (or, where allowed,
// the unknown mark).
bool ParseField(std::string_view text, bool may_be_unknown, uint64_t* value) {
  if (text.size() != kFieldWidth) return false;
  if (may_be_unknown && text == kUnknownField) {
    *value = kUnknownLength;
    return true;
  }
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// A record as this code writes it; anything else (a record cut short by a
// writer that died while writing it, before its append began) is none.
bool Parse(std::string_view text, TailRecord* record) {
  if (text.size() != kRecordSize || text.back() != '\n') return false;
  for (size_t i = 1; i < 4; ++i) {
    if (text[i * (kFieldWidth + 1) - 1] != ' ') return false;
  }
  auto field = [&](size_t i) { return text.substr(i * (kFieldWidth + 1), kFieldWidth); };
  return ParseField(field(0), false, &record->before) &&
         ParseField(field(1), true, &record->after) && ParseField(field(2), false, &record->device) &&
         ParseField(field(3), false, &record->inode);
}

// Reads the record: *exists whether there is one, *usable whether it is one
// as this code writes it. A record that exists but cannot be read is an error.
os::ErrorCode ReadRecord(const std::string& path, TailRecord* record, bool* exists, bool* usable) {
  *exists = false;
  *usable = false;
  os::File file;
  os::ErrorCode e = file.Open(path, os::kAccessReadOnly | os::kShareDenyNone | os::kExactName,
                              os::OpenAction::kOpenExisting);
  if (e == os::kOpenFailed || e == os::kFileNotFound) return os::kNoError;
  if (e != os::kNoError) return e;
  *exists = true;
  char text[kRecordSize + 1];
  size_t count = 0;
  e = file.Read(text, sizeof text, &count);
  file.Close();
  if (e != os::kNoError) return e;
  *usable = Parse(std::string_view(text, count), record);
  return os::kNoError;
}

// Whether the record shows a torn tail of the file as it is now.
bool IsTorn(const TailRecord& record, uint64_t device, uint64_t inode, uint64_t size) {
  if (record.device != device || record.inode != inode) return false;  // another file now
  if (size <= record.before) return false;  // nothing beyond, or shrunk since
  return record.after == kUnknownLength || size < record.after;
}

os::ErrorCode WriteRecord(const std::string& path, const TailRecord& record, bool sync) {
  os::File file;
  os::ErrorCode e = file.Open(path, kRecordMode, os::OpenAction::kOpenOrCreate);
  if (e != os::kNoError) return e;
  // One write of a fixed size over the old record: a record is never half
  // one and half another.
  if (file.Write(Format(record)) == os::kNoError) {
    file.Truncate(kRecordSize);
    if (sync) file.Sync();
  }
  file.Close();
  return file.TakeError();
}

std::string ParentOfFile(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// Cuts a torn tail back and removes the record a writer that died left,
// whatever it says, so that it can never apply to a later append; *size is
// the file's size afterwards, *found whether there was a record.
os::ErrorCode Heal(os::File& file, std::string_view path, const std::string& record_path,
                   uint64_t device, uint64_t inode, uint64_t* size, bool* cut, bool* found) {
  *cut = false;
  os::ErrorCode e = file.Size(size);
  if (e != os::kNoError) return e;
  TailRecord record;
  bool usable = false;
  e = ReadRecord(record_path, &record, found, &usable);
  if (e != os::kNoError || !*found) return e;
  if (usable && IsTorn(record, device, inode, *size)) {
    e = file.Truncate(record.before);
    if (e == os::kNoError) e = file.Sync();
    if (e != os::kNoError) return e;
    *size = record.before;
    *cut = true;
  }
  e = os::DeleteFile(record_path);
  if (e != os::kNoError && e != os::kFileNotFound) return e;
  // The removal is on the disk before anything else is appended: a power
  // failure must not bring the record back over a later append.
  return os::SyncDirectory(ParentOfFile(os::ResolvePath(path)));
}

}  // namespace

std::string TailRecordPath(std::string_view path) {
  // The name as it is on the disk, so every writer finds the same record
  // whatever letter case it was given.
  const std::string resolved = os::ResolvePath(path);
  const size_t slash = resolved.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return resolved.substr(0, start) + "." + resolved.substr(start) + ".pv-tail";
}

HealingAppend::HealingAppend(os::File& file, std::string_view path, std::string_view where)
    : record_(TailRecordPath(path)) {
  CheckFileError(where, file.Identity(&device_, &inode_));
  bool found = false;
  CheckFileError(where, Heal(file, path, record_, device_, inode_, &size_before_, &healed_, &found));
  CheckFileError(where, file.SeekToEnd());
}

void HealingAppend::Begin(uint64_t length, std::string_view where) {
  TailRecord record;
  record.before = size_before_;
  record.after = length != kUnknownLength ? size_before_ + length : kUnknownLength;
  record.device = device_;
  record.inode = inode_;
  // After a cut the record is synced, so the cut and the record reach the
  // disk in their order.
  begun_ = true;
  os::ErrorCode e = WriteRecord(record_, record, healed_);
  if (e == os::kAccessDenied) {
    // A directory this writer may not create files in (a mailbox made for
    // it by the administrator): the append goes in as it always did, without
    // a record; no record of another writer is left to apply to it.
    os::DeleteFile(record_);
    return;
  }
  if (e != os::kNoError) {
    // Nothing is appended yet; a record that could not be written whole is
    // none.
    os::DeleteFile(record_);
    // A directory that lets this writer append to the file but not make a
    // name beside it (a spool directory of root's, a read-only one with a
    // writable file in it) takes the append as it always did, without a
    // record: the file's own lock still keeps the writers apart.
    if (e == os::kAccessDenied) return;
    CheckFileError(where, e);
  }
  size_after_ = record.after;
  recorded_ = true;
}

void HealingAppend::BeforeSync(os::File& file, std::string_view where) {
  if (!recorded_) return;
  uint64_t size = 0;
  CheckFileError(where, file.Size(&size));
  if (size == size_after_) return;
  // The final size goes into the record before the file is synced, so a
  // record that a power failure brings back names a whole append.
  TailRecord record;
  record.before = size_before_;
  record.after = size;
  record.device = device_;
  record.inode = inode_;
  CheckFileError(where, WriteRecord(record_, record, true));
  size_after_ = size;
}

void HealingAppend::AfterSync(std::string_view where) {
  begun_ = false;
  if (!recorded_) return;
  // Removed while the file is still held: a record found later is always one
  // of a writer that died.
  os::ErrorCode removed = os::DeleteFile(record_);
  if (removed != os::kFileNotFound) CheckFileError(where, removed);
  recorded_ = false;
}

void HealingAppend::Rollback(os::File& file) {
  // The record goes only once the cut is made.
  if (begun_ && file.IsOpen() && file.Truncate(size_before_) == os::kNoError && recorded_) {
    os::DeleteFile(record_);
    recorded_ = false;
  }
  begun_ = false;
}

os::ErrorCode HealTornTail(os::File& file, std::string_view path, bool* cut) {
  *cut = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  os::ErrorCode e = file.Identity(&device, &inode);
  if (e != os::kNoError) return e;
  uint64_t size = 0;
  bool found = false;
  return Heal(file, path, TailRecordPath(path), device, inode, &size, cut, &found);
}

}  // namespace pv
