#include "delivery/delivery_journal.h"

#include <sqlite3.h>

#include "platform/os.h"

namespace pv {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Created when missing; an existing journal keeps what it has.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS delivered("
    " identity TEXT NOT NULL, recipient TEXT NOT NULL, target TEXT NOT NULL,"
    " occurrence INTEGER NOT NULL, message_id TEXT, user TEXT, at INTEGER NOT NULL, run TEXT,"
    " UNIQUE(identity, recipient, target, occurrence));"
    "CREATE INDEX IF NOT EXISTS delivered_by_message_id ON delivered(message_id, user)"
    " WHERE message_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS delivered_by_time ON delivered(at);";

constexpr const char* kRecordedSql =
    "SELECT 1 FROM delivered WHERE identity=?1 AND recipient=?2 AND target=?3 AND occurrence=?4 AND at>=?5";
constexpr const char* kRecordSql =
    "INSERT OR REPLACE INTO delivered(identity, recipient, target, occurrence, message_id, user, at, run)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kEarlierSql =
    "SELECT min(at) FROM delivered WHERE message_id=?1 AND user=?2 AND NOT (identity=?3 AND run IS ?4)"
    " AND at>=?5";

// A run that opens the journal while no other run has it open rebuilds the
// log's index and reads every page of the log back. So the log is left
// empty between runs: the last run to close the journal folds the log into
// the database and truncates it to nothing (SQLite's fold at close, the file
// kept, journal_size_limit 0); with nothing synced that costs a few writes.
// While runs overlap, none of them is the last to close, and a run whose
// commit leaves kFoldPages pages or more in the log folds it in. That fold
// waits for other runs at most kFoldWaitMs; one that cannot have it leaves
// it to the next.
constexpr int kFoldPages = 64;
constexpr int kFoldWaitMs = 200;

int CountLogPages(void* journal_pages, sqlite3*, const char*, int pages) {
  *static_cast<int*>(journal_pages) = pages;
  return SQLITE_OK;
}

int64_t Now() {
  uint64_t seconds = 0;
  uint32_t microseconds = 0;
  os::WallClock(&seconds, &microseconds);
  return static_cast<int64_t>(seconds);
}

void Bind(sqlite3_stmt* statement, int index, std::string_view text) {
  if (text.empty()) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}

// Resets a statement on every way out, so the next use starts afresh and
// no read transaction stays open.
class Using {
 public:
  explicit Using(sqlite3_stmt* statement) : statement_(statement) {}
  ~Using() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

std::string DeliveryJournal::Place(std::string_view spooldir) {
  return os::ResolvePath(spooldir) + std::string(kDirectoryName) + "/";
}

std::string DeliveryJournal::Mending(std::string_view spooldir) {
  return "remove the directory " + Place(spooldir) +
         " (as the account that runs the deliveries) and the next run starts a new journal;"
         " the targets the old one recorded may then be delivered once more";
}

std::unique_ptr<DeliveryJournal> DeliveryJournal::Open(std::string_view spooldir, Access access, int keep_days,
                                                       std::string* why, uint32_t wait_ms) {
  std::unique_ptr<DeliveryJournal> journal(new DeliveryJournal());
  journal->keep_days_ = keep_days;
  journal->wait_ms_ = wait_ms;
  journal->read_only_ = access == Access::kReadOnly;
  std::string directory;
  const os::ErrorCode e =
      os::OwnDirectory(spooldir, kDirectoryName, access == Access::kWrite, &directory, why);
  if (e == os::kFileNotFound && access != Access::kWrite) {
    journal->empty_ = true;
    return journal;
  }
  if (e != os::kNoError) return nullptr;
  journal->path_ = std::move(directory);
  journal->path_.append(kFileName);
  // At its first use SQLite lays out twenty cache pages ahead, a page fault
  // each, while a run reads a few: none ahead. (Refused, harmlessly, once
  // SQLite is in use.)
  static const int kNoPagesAhead = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  (void)kNoPagesAhead;
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  if (journal->read_only_) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (access == Access::kWrite ? SQLITE_OPEN_CREATE : 0);
  }
  const int rc = sqlite3_open_v2(journal->path_.c_str(), &journal->db_, flags, nullptr);
  if (rc == SQLITE_CANTOPEN && access != Access::kWrite) {
    journal->empty_ = true;
    return journal;
  }
  if (rc != SQLITE_OK) {
    journal->Fail("cannot open");
    *why = journal->why_;
    return nullptr;
  }
  sqlite3_busy_timeout(journal->db_, static_cast<int>(wait_ms));
  // The last run to close the journal folds its log into the database and
  // truncates it to nothing (kept, not removed), so that the next run, which
  // mostly opens the journal alone, finds an empty log and reads nothing back.
  int persist = 1;
  sqlite3_file_control(journal->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Counting the log's pages in place of SQLite's own fold after a commit.
  sqlite3_wal_hook(journal->db_, CountLogPages, &journal->log_pages_);
  bool ok = journal->read_only_ ||
            sqlite3_exec(journal->db_, "PRAGMA synchronous=OFF; PRAGMA journal_size_limit=0", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  // The schema is read by the first statement; the first run that finds no
  // table makes it. A journal that has no table yet holds no entry.
  if (ok && !journal->Prepare(&journal->recorded_, kRecordedSql)) {
    ok = false;
    if (sqlite3_errcode(journal->db_) == SQLITE_ERROR &&
        std::string_view(sqlite3_errmsg(journal->db_)).starts_with("no such table")) {
      journal->why_.clear();
      if (access != Access::kWrite) {
        journal->empty_ = true;
        return journal;
      }
      ok = journal->MakeSchema();
    }
  }
  if (!ok) {
    if (journal->why_.empty()) journal->Fail("cannot be set up");
    *why = journal->why_;
    return nullptr;
  }
  return journal;
}

// Runs that find no table at once (a site's first deliveries) each make the
// schema. Turning the new file into a write-ahead-log database needs it alone
// for a moment, and SQLite answers "locked" at once, without its wait, to a
// run that read the file before another run made it: such a run tries again
// until the journal's wait is over, and finds the schema the other one made.
bool DeliveryJournal::MakeSchema() {
  const uint32_t start = os::MillisecondCounter();
  for (;;) {
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) return Prepare(&recorded_, kRecordedSql);
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || os::MillisecondCounter() - start >= wait_ms_) return false;
    os::Sleep(1);
  }
}

DeliveryJournal::~DeliveryJournal() {
  sqlite3_finalize(recorded_);
  sqlite3_finalize(record_);
  sqlite3_finalize(earlier_);

  sqlite3_close(db_);
}

bool DeliveryJournal::Fail(std::string_view what) {
  why_ = path_;
  why_.append(": ").append(what);
  if (db_ != nullptr) {
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED) {
      why_.append(": locked by another run past the timeout");
    } else if ((code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB) {
      why_.append(": the file is damaged (").append(sqlite3_errmsg(db_)).append(")");
    } else {
      why_.append(": ").append(sqlite3_errmsg(db_));
    }
  }
  return false;
}

bool DeliveryJournal::Prepare(sqlite3_stmt** statement, const char* sql) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK) return true;
  return Fail("cannot be read");
}

int64_t DeliveryJournal::Cutoff() const { return Now() - static_cast<int64_t>(keep_days_) * kSecondsPerDay; }

DeliveryJournal::Answer DeliveryJournal::Recorded(const JournalKey& key) {
  if (empty_) return Answer::kNo;
  Using use(recorded_);
  Bind(recorded_, 1, key.identity);
  Bind(recorded_, 2, key.recipient);
  Bind(recorded_, 3, key.target);
  sqlite3_bind_int(recorded_, 4, key.occurrence);
  sqlite3_bind_int64(recorded_, 5, Cutoff());
  const int rc = sqlite3_step(recorded_);
  if (rc == SQLITE_ROW) return Answer::kYes;
  if (rc == SQLITE_DONE) return Answer::kNo;
  Fail("cannot be read");
  return Answer::kFailed;
}

bool DeliveryJournal::Record(const JournalKey& key, std::string_view message_id, std::string_view user,
                             std::string_view run) {
  if (read_only_ || empty_) return false;
  if (record_ == nullptr && !Prepare(&record_, kRecordSql)) return false;
  Using use(record_);
  Bind(record_, 1, key.identity);
  Bind(record_, 2, key.recipient);
  Bind(record_, 3, key.target);
  sqlite3_bind_int(record_, 4, key.occurrence);
  Bind(record_, 5, message_id);
  Bind(record_, 6, user);
  sqlite3_bind_int64(record_, 7, Now());
  Bind(record_, 8, run);
  if (sqlite3_step(record_) != SQLITE_DONE) return Fail("cannot be written");
  if (log_pages_ >= kFoldPages) {
    // The entry is committed; whether the fold succeeds changes nothing.
    sqlite3_busy_timeout(db_, kFoldWaitMs);
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db_, static_cast<int>(wait_ms_));
    log_pages_ = 0;
  }
  return true;
}

DeliveryJournal::Answer DeliveryJournal::EarlierCopy(std::string_view message_id, std::string_view user,
                                                     std::string_view identity, std::string_view run,
                                                     int64_t* when) {
  if (empty_ || message_id.empty()) return Answer::kNo;
  if (earlier_ == nullptr && !Prepare(&earlier_, kEarlierSql)) return Answer::kFailed;
  Using use(earlier_);
  Bind(earlier_, 1, message_id);
  Bind(earlier_, 2, user);
  Bind(earlier_, 3, identity);
  Bind(earlier_, 4, run);
  sqlite3_bind_int64(earlier_, 5, Cutoff());
  if (sqlite3_step(earlier_) != SQLITE_ROW) {
    Fail("cannot be read");
    return Answer::kFailed;
  }
  if (sqlite3_column_type(earlier_, 0) == SQLITE_NULL) return Answer::kNo;
  *when = sqlite3_column_int64(earlier_, 0);
  return Answer::kYes;
}

int64_t DeliveryJournal::Expire(int64_t limit) {
  if (empty_ || read_only_) return 0;
  sqlite3_stmt* statement = nullptr;
  const char* sql = limit > 0 ? "DELETE FROM delivered WHERE rowid IN"
                                " (SELECT rowid FROM delivered WHERE at<?1 LIMIT ?2)"
                              : "DELETE FROM delivered WHERE at<?1";
  if (!Prepare(&statement, sql)) return -1;
  sqlite3_bind_int64(statement, 1, Cutoff());
  if (limit > 0) sqlite3_bind_int64(statement, 2, limit);
  const int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    Fail("cannot be written");
    return -1;
  }
  return sqlite3_changes64(db_);
}

std::string DeliveryJournal::Verify() {
  if (empty_) return {};
  sqlite3_stmt* statement = nullptr;
  if (!Prepare(&statement, "PRAGMA quick_check")) return why_;
  std::string problems;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    std::string_view line = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (line == "ok") continue;
    if (!problems.empty()) problems += "; ";
    for (char c : line) problems += c == '\n' || c == '\r' ? ' ' : c;
  }
  if (rc != SQLITE_DONE) {
    Fail("cannot be read");
    problems = why_;
  }
  sqlite3_finalize(statement);
  return problems;
}

}  // namespace pv
