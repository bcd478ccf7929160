#include "delivery/healing_append.h"


#include "frame/fatal.h"

namespace pv {

namespace {

constexpr size_t kFieldWidth = 20;
constexpr size_t kRecordSize = 4 * (kFieldWidth + 1);
constexpr std::string_view kUnknownField = "--------------------";
constexpr uint32_t kRecordMode = os::kAccessReadWrite | os::kShareDenyNone | os::kExactName | os::kRangeLocksOnly;
// The byte-range locks on a record file (none of them on a byte the record
// holds but the first): its content, held while it is rewritten by a writer
// that let go of its file; and, one byte at kLiveBase + the size before the
// append, the lock that says the writer of that append is alive.
constexpr uint64_t kLiveBase = kRecordSize;
// How long a writer waits for the content lock, held only for a read and a
// write of the record.
constexpr int kContentLockTries = 2000;  // of 1 ms each

struct TailRecord {
  uint64_t before = 0;
  uint64_t after = kUnknownLength;  // kUnknownLength: not known
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Twenty decimal digits, with leading zeros (2^64 has twenty).
std::string Field(uint64_t value) {
  if (value == kUnknownLength) return std::string(kUnknownField);
  std::string text(kFieldWidth, '0');
  for (size_t i = kFieldWidth; i > 0 && value != 0; --i, value /= 10) {
    text[i - 1] = static_cast<char>('0' + value % 10);
  }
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

// Whether a record speaks of no append in progress: its sizes before and
// after are one, so it never shows a torn tail, whatever the file becomes.
bool IsIdle(const TailRecord& record) { return record.after != kUnknownLength && record.before == record.after; }

// Reads the record through the directory's descriptor: *exists whether
// there is a file under its name, *usable whether it is a record as this
// code writes it; *why, when the file may not be believed (see the header),
// why not. A record that exists but cannot be read is an error. With `keep`,
// a record that is believed and may be written is left open in it, for this
// writer to use again.
os::ErrorCode ReadRecord(const os::Directory& directory, const std::string& name, uint32_t owner,
                         TailRecord* record, bool* exists, bool* usable, bool* live, std::string* why,
                         os::File* keep = nullptr) {
  *exists = false;
  *usable = false;
  *live = false;
  why->clear();
  os::ObjectFacts facts;
  os::ErrorCode e = directory.FactsOf(name, &facts);
  if (e == os::kFileNotFound) return os::kNoError;
  if (e != os::kNoError) return e;
  if (facts.links == 0) return os::kNoError;  // being removed this moment
  *exists = true;
  // Looked at before the open, so that a FIFO is never opened at all.
  if (!os::IsTrustedFile(facts, owner, why)) return os::kNoError;
  os::File file;
  bool writable = false;
  if (keep != nullptr) {
    e = file.OpenAt(directory, name, kRecordMode | os::kRegularOnly, os::OpenAction::kOpenExisting);
    writable = e == os::kNoError;
  }
  if (!writable) {
    e = file.OpenAt(directory, name, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                    os::OpenAction::kOpenExisting);
  }
  if (e == os::kOpenFailed || e == os::kFileNotFound) {
    *exists = false;  // gone since
    return os::kNoError;
  }
  if (e == os::kAccessDenied) {
    *why = "not a regular file";  // swapped since
    return os::kNoError;
  }
  if (e != os::kNoError) return e;
  // What was opened is what counts: the name may have been swapped since.
  // (As the opening saw it: a moment ago.)
  e = file.FactsAtOpen(&facts);
  if (e != os::kNoError) return e;
  if (facts.links == 0) {
    *exists = false;  // removed since
    return os::kNoError;
  }
  if (!os::IsTrustedFile(facts, owner, why)) return os::kNoError;
  char text[kRecordSize + 1];
  size_t count = 0;
  e = file.Read(text, sizeof text, &count);
  if (e != os::kNoError) return e;
  *usable = Parse(std::string_view(text, count), record);
  // A record of an append in progress whose writer is alive: it let go of
  // the file with the append whole and syncs it now.
  if (*usable && !IsIdle(*record)) *live = file.RangeHeldElsewhere(kLiveBase + record->before, 1);
  if (writable) *keep = std::move(file);
  return os::kNoError;
}

// Whether the record shows a torn tail of the file as it is now.
bool IsTorn(const TailRecord& record, uint64_t device, uint64_t inode, uint64_t size) {
  if (record.device != device || record.inode != inode) return false;  // another file now
  if (size <= record.before) return false;  // nothing beyond, or shrunk since
  return record.after == kUnknownLength || size < record.after;
}

// One write of a fixed size over the whole record, in place: a record is
// never half one and half another. Only a file longer than a record (not
// one this code wrote) needs cutting to size.
os::ErrorCode WriteRecord(os::File& file, const TailRecord& record, bool sync) {
  if (file.WriteAt(0, Format(record)) == os::kNoError) {
    if (file.SizeAtOpen() != UINT64_MAX && file.SizeAtOpen() > kRecordSize) file.Truncate(kRecordSize);
    if (sync) file.Sync();
  }
  return file.TakeError();
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentOfFile(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// The directory of the file and its record, the owner of the file and its
// size now.
os::ErrorCode OpenPlace(os::File& file, const std::string& record_path, os::Directory* directory,
                        uint32_t* owner, uint64_t* size) {
  os::ObjectFacts facts;
  os::ErrorCode e = file.Facts(&facts);
  if (e != os::kNoError) return e;
  *owner = facts.owner;
  *size = facts.size;
  // The file was opened by its path: its directory is taken as the path
  // leads to it.
  return directory->Open(ParentOfFile(record_path), true);
}

// Cuts a torn tail back and makes the record a writer that died left
// harmless, whatever it says, so that it can never apply to a later append:
// with `reuse`, a record this writer may write is kept open there and
// overwritten as idle (synced, unless it was idle already); else it is
// removed. *size is the file's size afterwards, *found whether there was a
// record, *why why a file under the record's name was not believed (it is
// left as it is). *size is the file's size as the caller found it, on the
// file held.
os::ErrorCode Heal(os::File& file, const os::Directory& directory, const std::string& name,
                   uint32_t owner, uint64_t device, uint64_t inode, uint64_t* size, bool* cut,
                   bool* found, std::string* why, os::File* reuse = nullptr, bool* found_live = nullptr) {
  *cut = false;
  os::ErrorCode e = os::kNoError;
  TailRecord record;
  bool usable = false;
  bool live = false;
  e = ReadRecord(directory, name, owner, &record, found, &usable, &live, why, reuse);
  if (found_live != nullptr) *found_live = live;
  if (e != os::kNoError || !*found || !why->empty()) return e;
  // A live writer's append is whole (it let go of the file only then): a
  // file shorter now was shrunk by a reader, not torn.
  if (usable && !live && IsTorn(record, device, inode, *size)) {
    e = file.Truncate(record.before);
    if (e == os::kNoError) e = file.Sync();
    if (e != os::kNoError) return e;
    *size = record.before;
    *cut = true;
  }
  if (reuse != nullptr && reuse->IsOpen()) {
    // A live writer's record of an append that the file ends with names
    // nothing to cut, also if a power failure brings it back later: this
    // writer's own record replaces it.
    if (usable && (IsIdle(record) || (live && record.after == *size))) return os::kNoError;
    // On the disk before anything else is appended, as a removal would be.
    return WriteRecord(*reuse, TailRecord{*size, *size, device, inode}, true);
  }
  e = directory.Remove(name);
  if (e != os::kNoError && e != os::kFileNotFound) return e;
  // The removal is on the disk before anything else is appended: a power
  // failure must not bring the record back over a later append.
  return directory.Sync();
}

}  // namespace

namespace {

// The record's path beside the file at `path`, a name as it is on the disk.
std::string RecordBeside(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string record(path.substr(0, start));
  record.append(".").append(path.substr(start)).append(".pv-tail");
  return record;
}

// The record's path of a file opened by its path: the name it was opened by
// is the one it has on the disk, with no lookup.
std::string RecordPathOf(const os::File& file, std::string_view path) {
  const std::string& opened = file.OpenedPath();
  if (!file.IsOpen() || opened.empty()) return TailRecordPath(path);
  return RecordBeside(opened);
}

}  // namespace

std::string TailRecordPath(std::string_view path) {
  // The name as it is on the disk, so every writer finds the same record
  // whatever letter case it was given.
  return RecordBeside(os::ResolvePath(path));
}

HealingAppend::HealingAppend(os::File& file, std::string_view path, std::string_view where, Log* log)
    : record_(RecordPathOf(file, path)), name_(NameOf(record_)), log_(log) {
  CheckFileError(where, file.Identity(&device_, &inode_));
  CheckFileError(where, OpenPlace(file, record_, &directory_, &owner_, &size_before_));
  bool found = false;
  std::string why;
  CheckFileError(where, Heal(file, directory_, name_, owner_, device_, inode_, &size_before_, &healed_,
                             &found, &why, &own_, &found_live_));
  if (!why.empty()) Ignore(why);
  CheckFileError(where, file.SeekToEnd());
}

void HealingAppend::Ignore(std::string why) {
  ignored_ = std::move(why);
  if (log_ != nullptr) log_->Write("Ignored " + record_ + " (" + ignored_ + ")");
}

void HealingAppend::Begin(uint64_t length, std::string_view where, bool let_go) {
  TailRecord record;
  record.before = size_before_;
  record.after = length != kUnknownLength ? size_before_ + length : kUnknownLength;
  record.device = device_;
  record.inode = inode_;
  begun_ = true;
  if (!ignored_.empty()) return;  // a file not believed holds the name: no record
  // The record of an earlier append, believed and open already, is
  // overwritten in place; else one is made, exclusively: never written
  // through a file that someone else put under the name.
  os::ErrorCode e = os::kNoError;
  if (!own_.IsOpen()) {
    e = own_.OpenAt(directory_, name_, kRecordMode, os::OpenAction::kCreateNew, os::CreateMode::Exactly(0644));
  }
  if (e == os::kOpenFailed) {
    // Put there since the record was looked at: not this writer's.
    Ignore("made by another process");
    return;
  }
  if (e == os::kAccessDenied) {
    // A directory this writer may not create files in (a mailbox made for
    // it by the administrator, a spool directory of root's): the append goes
    // in as it always did, without a record; the file's own lock still keeps
    // the writers apart.
    return;
  }
  CheckFileError(where, e);
  bool content_held = false;
  if (let_go) {
    // Alive, for the writers that find this record before it is idle.
    live_ = own_.LockRange(kLiveBase + size_before_, 1) == os::kNoError;
    // The live writer of the record found may be making it idle: never in
    // the middle of this one. (A record found idle or of a writer that died
    // is rewritten by nobody but the holder of the file.)
    for (int i = 0; live_ && found_live_ && !content_held && i < kContentLockTries; ++i) {
      e = own_.LockRange(0, kRecordSize);
      content_held = e == os::kNoError;
      if (!content_held && e != os::kSharingViolation) break;
      if (!content_held) os::Sleep(1);
    }
    if (live_ && found_live_ && !content_held) {
      own_.Close();
      CheckFileError(where, e != os::kNoError ? e : os::kSharingViolation);
    }
  }
  // After a cut the record is synced, so the cut and the record reach the
  // disk in their order.
  e = WriteRecord(own_, record, healed_);
  if (content_held) own_.UnlockRange(0, kRecordSize);
  if (e != os::kNoError) {
    // Nothing is appended yet; a record that could not be written whole is
    // none.
    own_.Close();
    directory_.Remove(name_);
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
  CheckFileError(where, WriteRecord(own_, record, true));
  size_after_ = size;
}

void HealingAppend::AfterSync(std::string_view where) {
  begun_ = false;
  if (!recorded_) return;
  recorded_ = false;
  if (size_after_ != kUnknownLength) {
    // Left in place for the next append, idle: rewritten while the file is
    // still held, so a record found later that is not idle is always one of
    // a writer that died. No sync: a power failure that brings the record
    // before it back brings one that names this whole append.
    os::ErrorCode e = WriteRecord(own_, TailRecord{size_after_, size_after_, device_, inode_}, false);
    own_.Close();
    CheckFileError(where, e);
    return;
  }
  own_.Close();
  os::ErrorCode removed = directory_.Remove(name_);
  if (removed != os::kFileNotFound) CheckFileError(where, removed);
}

void HealingAppend::AfterLetGoSync(std::string_view where) {
  begun_ = false;
  if (!recorded_) return;
  recorded_ = false;
  // Made idle only while it is still this writer's: a writer that took the
  // file since has put its own record there, which must stay. A record whose
  // content lock is held is being replaced this moment; one left as it is
  // names this whole append and cuts nothing.
  os::ErrorCode e = os::kNoError;
  if (own_.LockRange(0, kRecordSize) == os::kNoError) {
    char text[kRecordSize];
    size_t count = 0;
    const TailRecord mine{size_before_, size_after_, device_, inode_};
    if (own_.ReadAt(0, text, sizeof text, &count) == os::kNoError &&
        std::string_view(text, count) == Format(mine)) {
      e = WriteRecord(own_, TailRecord{size_after_, size_after_, device_, inode_}, false);
    }
    own_.TakeError();
  }
  // The close lets go of the content lock and the one that said this
  // writer is alive.
  own_.Close();
  live_ = false;
  CheckFileError(where, e);
}

void HealingAppend::Rollback(os::File& file) {
  // The record goes only once the cut is made.
  if (begun_ && file.IsOpen() && file.Truncate(size_before_) == os::kNoError && recorded_) {
    // Idle again, for the next append; removed when it cannot be rewritten.
    if (WriteRecord(own_, TailRecord{size_before_, size_before_, device_, inode_}, false) != os::kNoError) {
      directory_.Remove(name_);
    }
    own_.Close();
    recorded_ = false;
  }
  begun_ = false;
}

os::ErrorCode HealTornTail(os::File& file, std::string_view path, bool* cut, std::string* ignored) {
  *cut = false;
  ignored->clear();
  uint64_t device = 0;
  uint64_t inode = 0;
  os::ErrorCode e = file.Identity(&device, &inode);
  if (e != os::kNoError) return e;
  const std::string record = TailRecordPath(path);
  os::Directory directory;
  uint32_t owner = 0;
  uint64_t size = 0;
  e = OpenPlace(file, record, &directory, &owner, &size);
  if (e != os::kNoError) return e;
  bool found = false;
  return Heal(file, directory, NameOf(record), owner, device, inode, &size, cut, &found, ignored);
}

}  // namespace pv
