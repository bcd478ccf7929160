/*
 * Drives DeliveryJournal against real files in temporary directories: what a recorded delivery
 * answers later, when it stops counting, and which files and directories are refused. Tests open
 * the journal through OpenIn, which yields null and a reason in the caller's string when opening
 * fails. To set up an aged entry, a held lock or a damaged file, a test goes around the journal to
 * the path that DatabaseOf gives. The inner blocks matter: leaving one destroys the journal
 * object, so what follows sees the state after a close.
 */
#include "delivery/delivery_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "reliability/fault_support.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::TempDir;
using Answer = DeliveryJournal::Answer;
using Access = DeliveryJournal::Access;

constexpr int kDays = 7;

// The defaults give a writer with the seven-day limit, so a test names just the argument it is
// about. The caller must check for null before use, since the tests for damaged files and foreign
// directories rely on getting it.
std::unique_ptr<DeliveryJournal> OpenIn(const TempDir& dir, std::string* why, Access access = Access::kWrite,
                                        int days = kDays, uint32_t wait_ms = DeliveryJournal::kDefaultWaitMs) {
  return DeliveryJournal::Open(dir.path(), access, days, why, wait_ms);
}

// Must match the directory and file name the journal itself chooses below the path it is given.
// Otherwise Sql would open a different, empty database, because sqlite3_open creates a file that
// is missing.
std::string DatabaseOf(const TempDir& dir) { return dir.At("postvane-journal/journal.sqlite"); }

// Runs SQL on the journal's database with a connection of the test's own.
void Sql(const TempDir& dir, const char* sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from Sql alone, and works here because Sql returns void. The calling test
  // goes on, though it is marked as failed.
  ASSERT_EQ(sqlite3_open(DatabaseOf(dir).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The entry that the tests record and look up. Its fields are identity, recipient, target and
// occurrence, in that order.
const JournalKey kKey{"identity-1", "joe@example.org", "Mailbox:joe", 1};

TEST(DeliveryJournalTest, AnEntryIsFoundByItsWholeKeyAndOutlivesTheConnection) {
  TempDir dir;
  std::string why;
  {
    // The connection has to be closed before the second OpenIn, so that the later kYes comes from
    // the file and not from anything this object holds.
    auto journal = OpenIn(dir, &why);
    ASSERT_NE(journal, nullptr) << why;
    EXPECT_EQ(journal->Recorded(kKey), Answer::kNo);
    ASSERT_TRUE(journal->Record(kKey, "<m@x>", "joe")) << journal->why();
    EXPECT_EQ(journal->Recorded(kKey), Answer::kYes);
  }
  auto journal = OpenIn(dir, &why);
  ASSERT_NE(journal, nullptr) << why;
  EXPECT_EQ(journal->Recorded(kKey), Answer::kYes);
  // Each key differs from kKey in exactly one field. A lookup that left a field out of its
  // comparison would answer kYes for the key that differs there.
  const JournalKey kOthers[] = {
      {"identity-2", kKey.recipient, kKey.target, 1},
      {kKey.identity, "ann@example.org", kKey.target, 1},
      {kKey.identity, kKey.recipient, "Mailbox:ann", 1},
      {kKey.identity, kKey.recipient, kKey.target, 2},
  };
  for (const JournalKey& other : kOthers) {
    EXPECT_EQ(journal->Recorded(other), Answer::kNo) << other.identity << " " << other.recipient << " "
                                                     << other.target << " " << other.occurrence;
  }
  // The journal lives in a directory of the account's own.
  struct stat st;
  ASSERT_EQ(stat(dir.At("postvane-journal").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may do everything,
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The stored entry has identity-1 and run-1. EarlierCopy passes over an entry only when both
// identity and run equal the caller's: identity-2 with run-1 and identity-1 with run-2 each find
// it, identity-1 with run-1 does not.
TEST(DeliveryJournalTest, AnEarlierCopyIsOneOfTheSameMessageIdForTheSameUserThatThisRunDidNotStore) {
  TempDir dir;
  std::string why;
  auto journal = OpenIn(dir, &why);
  ASSERT_NE(journal, nullptr) << why;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(journal->Record(kKey, "<m@x>", "joe", "run-1"));
  // An entry without a user, as for a spool target. The last query asks for exactly this
  // Message-ID with an empty user and must still get kNo, so an empty user never matches an empty
  // user.
  ASSERT_TRUE(journal->Record({"identity-3", "spool", "Spool:/q/", 1}, "<s@x>", "", "run-1"));
  int64_t when = 0;
  EXPECT_EQ(journal->EarlierCopy("<m@x>", "joe", "identity-2", "run-2", &when), Answer::kYes);
  // The time from before the Record call, cut to whole seconds like the stored one. One second
  // below and five above leave room for rounding and a slow machine.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(when, now - 1);
  EXPECT_LE(when, now + 5);
  EXPECT_EQ(journal->EarlierCopy("<m@x>", "joe", kKey.identity, "run-2", &when), Answer::kYes)
      << "the same message handed over again";
  EXPECT_EQ(journal->EarlierCopy("<m@x>", "joe", "identity-2", "run-1", &when), Answer::kYes)
      << "another message of the same run";
  EXPECT_EQ(journal->EarlierCopy("<m@x>", "joe", kKey.identity, "run-1", &when), Answer::kNo)
      << "the same message in the same run";
  EXPECT_EQ(journal->EarlierCopy("<m@x>", "ann", "identity-2", "run-2", &when), Answer::kNo) << "another user";
  EXPECT_EQ(journal->EarlierCopy("<n@x>", "joe", "identity-2", "run-2", &when), Answer::kNo)
      << "another Message-ID";
  EXPECT_EQ(journal->EarlierCopy("", "joe", "identity-2", "run-2", &when), Answer::kNo) << "no Message-ID";
  EXPECT_EQ(journal->EarlierCopy("<s@x>", "", "identity-2", "run-2", &when), Answer::kNo) << "not a mailbox";
}

TEST(DeliveryJournalTest, EntriesOlderThanTheDaysCountAsAbsentAndExpire) {
  TempDir dir;
  std::string why;
  {
    auto journal = OpenIn(dir, &why);
    ASSERT_NE(journal, nullptr) << why;
    ASSERT_TRUE(journal->Record(kKey, "<m@x>", "joe"));
    ASSERT_TRUE(journal->Record({"fresh", "joe@example.org", "Mailbox:joe", 1}, "<f@x>", "joe"));
  }
  // Ages one entry by eight days, 691200 seconds, which puts it past a limit of 7 days and within
  // one of 30. The entry named "fresh" keeps its time and must survive the expiry.
  Sql(dir, "UPDATE delivered SET at = at - 8 * 86400 WHERE identity = 'identity-1'");
  // Two connections to one database with different limits. The same aged entry is absent for one
  // and present for the other, so the limit belongs to the opened journal and not to the entry.
  auto week = OpenIn(dir, &why, Access::kWrite, 7);
  auto month = OpenIn(dir, &why, Access::kWrite, 30);
  ASSERT_NE(week, nullptr);
  ASSERT_NE(month, nullptr);
  int64_t when = 0;
  EXPECT_EQ(week->Recorded(kKey), Answer::kNo);
  EXPECT_EQ(week->EarlierCopy("<m@x>", "joe", "other", "run", &when), Answer::kNo);
  EXPECT_EQ(month->Recorded(kKey), Answer::kYes);
  // The order matters: the 30-day journal finds nothing to remove, then the 7-day one removes one
  // entry. That the 30-day journal no longer finds it afterwards shows that the row is gone, not
  // just hidden by age.
  EXPECT_EQ(month->Expire(0), 0);
  EXPECT_EQ(week->Expire(0), 1);
  EXPECT_EQ(month->Recorded(kKey), Answer::kNo);
  EXPECT_EQ(month->Recorded({"fresh", "joe@example.org", "Mailbox:joe", 1}), Answer::kYes);
}

// The log is folded into the database by the last run to close the journal
// and left empty, so the next run reads nothing back; a run that closes it
// while another has it open leaves the log as it is, without waiting.
TEST(DeliveryJournalTest, TheLastRunToCloseFoldsTheLogInAndLeavesItEmpty) {
  TempDir dir;
  std::string why;
  const std::string log = DatabaseOf(dir) + "-wal";
  {
    auto first = OpenIn(dir, &why);
    ASSERT_NE(first, nullptr) << why;
    ASSERT_TRUE(first->Record(kKey, "<m@x>", "joe")) << first->why();
    auto second = OpenIn(dir, &why);
    ASSERT_NE(second, nullptr) << why;
    // Closes one of two open connections. The log must keep its bytes, since the remaining
    // connection is still using it.
    first.reset();
    EXPECT_GT(std::filesystem::file_size(log), 0u) << "another run still has the journal open";
    EXPECT_EQ(second->Recorded(kKey), Answer::kYes);
  }
  // This form of file_size throws when the file is missing, so the check also demands that the log
  // stays in place with length zero. SQLite's default would be to delete it on the last close.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // The entry is in the database itself.
  std::filesystem::remove(log);
  // With the log and its shared-memory index both gone, the entry can come only from the main
  // database file.
  std::filesystem::remove(DatabaseOf(dir) + "-shm");
  auto journal = OpenIn(dir, &why);
  ASSERT_NE(journal, nullptr) << why;
  EXPECT_EQ(journal->Recorded(kKey), Answer::kYes);
}

// A run killed while it made the journal can leave the file without its
// table: readers find nothing in it, the next writer makes the table.
TEST(DeliveryJournalTest, AJournalFileWithoutItsTableIsEmptyToReadersAndMadeByTheNextWriter) {
  TempDir dir;
  std::string why;
  dir.MakeDirectory("postvane-journal");
  // Set explicitly, because the journal refuses a directory that other accounts may write, and
  // this test is about the file inside it.
  ASSERT_EQ(chmod(dir.At("postvane-journal").c_str(), 0700), 0);
  test::WriteFile(DatabaseOf(dir), "");
  // Neither mode may make the table. If one did, the writer opened after the loop would no longer
  // be the one that has to.
  for (Access access : {Access::kReadOnly, Access::kMaintain}) {
    auto journal = OpenIn(dir, &why, access);
    ASSERT_NE(journal, nullptr) << why;
    EXPECT_EQ(journal->Recorded(kKey), Answer::kNo);
    EXPECT_EQ(journal->Expire(0), 0);
  }
  auto journal = OpenIn(dir, &why);
  ASSERT_NE(journal, nullptr) << why;
  EXPECT_EQ(journal->Recorded(kKey), Answer::kNo);
  ASSERT_TRUE(journal->Record(kKey, "<m@x>", "joe")) << journal->why();
  EXPECT_EQ(journal->Recorded(kKey), Answer::kYes);
}

// Another run holds the journal's write lock past the timeout: the entry
// cannot be written, and the failure says why instead of waiting on.
TEST(DeliveryJournalTest, ALockHeldPastTheTimeoutFailsTheWriteAndSaysSo) {
  TempDir dir;
  std::string why;
  // Makes the journal and closes it again at once, as the returned pointer is a temporary. The
  // holder below then locks a finished database.
  ASSERT_NE(OpenIn(dir, &why), nullptr) << why;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(DatabaseOf(dir).c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock straight away, without writing anything; a plain
  // BEGIN would take no lock yet.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Waits at most 300 ms for the lock. Opening must succeed while the lock is held, so that the
  // failure shows up in Record.
  auto journal = OpenIn(dir, &why, Access::kWrite, kDays, 300);
  ASSERT_NE(journal, nullptr) << why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(journal->Record(kKey, "<m@x>", "joe"));
  // The bound lies a little under the 300 ms wait, to allow for timer rounding. A write that gave
  // up without waiting would fall below it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_NE(journal->why().find("locked by another run past the timeout"), std::string::npos) << journal->why();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // The same journal object must work once the lock is released: a timed-out write does not spoil
  // the connection.
  EXPECT_TRUE(journal->Record(kKey, "<m@x>", "joe")) << journal->why();
}

TEST(DeliveryJournalTest, ADamagedFileIsRefusedWithTheReasonAndFoundByTheCheck) {
  TempDir dir;
  std::string why;
  {
    auto journal = OpenIn(dir, &why);
    ASSERT_NE(journal, nullptr) << why;
    ASSERT_TRUE(journal->Record(kKey, "<m@x>", "joe"));
  }
  // Written over from its first byte, as a disk fault or a stray program might.
  std::filesystem::remove(DatabaseOf(dir) + "-wal");
  std::filesystem::remove(DatabaseOf(dir) + "-shm");
  // Two times 4096 bytes of one filler value, so that neither the SQLite header nor any page
  // survives.
  test::WriteFile(DatabaseOf(dir), std::string(8192, '\x5a'));
  for (Access access : {Access::kWrite, Access::kReadOnly, Access::kMaintain}) {
    // Cleared so that the reason left by the previous mode cannot satisfy the search below.
    why.clear();
    EXPECT_EQ(OpenIn(dir, &why, access), nullptr);
    EXPECT_NE(why.find("the file is damaged"), std::string::npos) << why;
  }
}

TEST(DeliveryJournalTest, ReadingOnlyOrMaintainingMakesNoJournal) {
  TempDir dir;
  std::string why;
  for (Access access : {Access::kReadOnly, Access::kMaintain}) {
    // With no journal on disk these modes still yield a usable object, which finds nothing,
    // refuses to record and has nothing to expire. Callers need no special case for a first run.
    auto journal = OpenIn(dir, &why, access);
    ASSERT_NE(journal, nullptr) << why;
    EXPECT_EQ(journal->Recorded(kKey), Answer::kNo);
    EXPECT_FALSE(journal->Record(kKey, "<m@x>", "joe"));
    EXPECT_EQ(journal->Expire(0), 0);
    EXPECT_EQ(journal->Verify(), "");
  }
  EXPECT_FALSE(dir.Exists("postvane-journal"));
}

// SPOOLDIR may be written by other accounts: a journal directory that is a
// link, that others may write, or that another account made is refused,
// and nothing is written through it.
TEST(DeliveryJournalTest, ADirectoryAnotherAccountCouldChangeIsRefused) {
  TempDir dir;
  TempDir elsewhere;
  std::string why;
  // The link leads to a directory this account could write, so nothing but the check on the link
  // itself stops the journal from being made there.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir.At("postvane-journal").c_str()), 0);
  EXPECT_EQ(OpenIn(dir, &why), nullptr);
  EXPECT_NE(why.find("is not a directory of its own"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // Removes the link, not the directory it leads to.
  std::filesystem::remove(dir.At("postvane-journal"));

  dir.MakeDirectory("postvane-journal");
  ASSERT_EQ(chmod(dir.At("postvane-journal").c_str(), 0777), 0);
  EXPECT_EQ(OpenIn(dir, &why), nullptr);
  EXPECT_NE(why.find("may be written by other accounts"), std::string::npos) << why;
  EXPECT_FALSE(dir.Exists("postvane-journal/journal.sqlite"));

  // Restores the permissions, so that ownership is the one thing left to refuse.
  ASSERT_EQ(chmod(dir.At("postvane-journal").c_str(), 0700), 0);
  // Root can still enter and write a directory given to uid 65534, so the refusal below has to
  // come from comparing the owner, not from a denied access.
  if (geteuid() != 0 || chown(dir.At("postvane-journal").c_str(), 65534, 65534) != 0) {
    PV_FAULT_UNAVAILABLE("giving the journal directory to another account needs root");
  }
  EXPECT_EQ(OpenIn(dir, &why), nullptr);
  EXPECT_NE(why.find("belongs to another account (uid 65534)"), std::string::npos) << why;
  EXPECT_FALSE(dir.Exists("postvane-journal/journal.sqlite"));
}

}  // namespace
}  // namespace pv
