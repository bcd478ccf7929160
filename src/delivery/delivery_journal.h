// The delivery journal: which targets already hold a copy of a message.
//
// Every copy a run stores is recorded as (message identity, recipient,
// target, occurrence), so that a run handed the same message again (the
// mail server retries after a deferral) can skip what an earlier run did.
// The occurrence counts how often one run reached that target before, so a
// message a site delivers twice on purpose is delivered twice again, not
// once. The same records answer "had this user a message with this
// Message-ID before?", for duplicate suppression.
//
// One journal per site, SPOOLDIR + "postvane-journal/journal.sqlite": an
// SQLite database in WAL mode, inside a directory of the account's own that
// no other account may write (platform OwnDirectory), opened without
// following links. Many runs share it at once: a writer that finds it locked
// waits up to the busy timeout. Nothing the journal writes is synced
// (synchronous=OFF): an entry is written only after the copy it records is
// on the disk, so whatever a power loss leaves of the journal names only
// copies that were stored. A kill never loses a committed entry. A power
// loss may lose the latest entries (those targets are delivered once more)
// or damage the file (the run that finds it so delivers as without it);
// neither makes a target count as delivered that was not.
//
// Nothing here ends a run: every failure (missing directory, a lock held
// past the timeout, a damaged file, a full disk) makes the journal unusable
// for the rest of the run, and why() says why in one line. The caller then
// delivers as without a journal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pv {

// One target of one message for one recipient.
struct JournalKey {
  std::string identity;   // MessageIdentity of the message
  std::string recipient;  // the address the copy was for
  std::string target;     // kind and place, "Mailbox:joe", "Spool:/var/spool/in/"
  int occurrence = 1;     // 1 for the first time a run reaches the target
};

class DeliveryJournal {
 public:
  enum class Access { kWrite, kReadOnly, kMaintain };
  enum class Answer { kNo, kYes, kFailed };

  static constexpr std::string_view kDirectoryName = "postvane-journal";
  static constexpr std::string_view kFileName = "journal.sqlite";
  static constexpr uint32_t kDefaultWaitMs = 10000;

  // Opens the journal of the site whose SPOOLDIR is `spooldir` (ending in
  // "/"). kWrite makes the directory and the database when missing;
  // kReadOnly never writes anything and answers kNo while there is no
  // journal; kMaintain writes to a journal that is there and makes none. Entries older than keep_days days count as absent. Null on
  // failure, with *why set.
  static std::unique_ptr<DeliveryJournal> Open(std::string_view spooldir, Access access, int keep_days,
                                               std::string* why, uint32_t wait_ms = kDefaultWaitMs);
  // Where the journal of that SPOOLDIR lives (the directory), for messages.
  static std::string Place(std::string_view spooldir);
  ~DeliveryJournal();
  DeliveryJournal(const DeliveryJournal&) = delete;
  DeliveryJournal& operator=(const DeliveryJournal&) = delete;

  // Whether the key was recorded within keep_days.
  Answer Recorded(const JournalKey& key);
  // Records a copy that `run` stored, now; message_id and user may be
  // empty (a copy without Message-ID, a target that is not a user's
  // mailbox). False on failure.
  bool Record(const JournalKey& key, std::string_view message_id, std::string_view user,
              std::string_view run = {});
  // Whether a copy with this Message-ID went to this user within
  // keep_days, other than the copies this run stored of this same message
  // (a site that delivers a message twice on purpose gets it twice); *when:
  // the seconds since 1970 of the earliest.
  Answer EarlierCopy(std::string_view message_id, std::string_view user, std::string_view identity,
                     std::string_view run, int64_t* when);
  // Removes up to `limit` entries older than keep_days (0: all of them);
  // the number removed, -1 on failure.
  int64_t Expire(int64_t limit);
  // Reads every page of the database: empty when it is sound, else what is
  // wrong.
  // How to mend a journal that cannot be used, one sentence.
  static std::string Mending(std::string_view spooldir);
  std::string Verify();
  // The last failure, one line.
  const std::string& why() const { return why_; }

 private:
  DeliveryJournal() = default;
  bool Fail(std::string_view what);
  bool Prepare(sqlite3_stmt** statement, const char* sql);
  // Makes the tables and indexes where none are, waiting out other runs
  // that make them at the same moment; then prepares the lookup.
  bool MakeSchema();
  int64_t Cutoff() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* recorded_ = nullptr;
  sqlite3_stmt* record_ = nullptr;
  sqlite3_stmt* earlier_ = nullptr;
  int keep_days_ = 7;
  uint32_t wait_ms_ = kDefaultWaitMs;
  bool read_only_ = false;
  bool empty_ = false;  // read-only and there is no journal yet
  int log_pages_ = 0;   // in the log after this run's latest commit
  std::string path_;
  std::string why_;
};

}  // namespace pv
