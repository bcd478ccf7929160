// An append to a single file (a POP3D or UUPC_EXT mailbox, INDEX.LST) that a
// writer which dies part-way leaves for the next writer to undo.
//
// Before the first byte of an append goes in, the writer leaves a tail record
// next to the file:
//
//   directory + "." + name + ".pv-tail"
//
// (name: the file's last path component as it is on the disk), 84 bytes of
// text: four fields of 20 characters, each followed by one blank except the
// last, which is followed by "\n":
//
//   <size before the append> <size after it, or 20 "-" when not known>
//   <device number of the file> <inode number of the file>
//
// all numbers in decimal with leading zeros. Once the append is synced the
// record is not removed but rewritten in place, idle: its sizes before and
// after both the file's size, which never shows a torn tail. The next append
// rewrites the same file (one write at its start), so no file is made or
// removed per append; only the first append to a file makes its record.
// Every writer holds the file against the other writers (deny-write sharing)
// from before it reads the record until its append is whole. A writer of a
// mailbox file may then let go of it before it syncs (so that the syncs of
// writers one after another go to the disk together) and make its record
// idle after the sync, unless a later writer's record has replaced it; it
// holds a lock on the byte at 84 + its size before in the record file from
// before it writes the record until it is idle, which says it is alive, and
// rewrites the record only under a lock on the record's 84 bytes, which
// every writer that lets go holds while it writes its own. So a record found
// under the hold that is not idle belongs to a writer that died, or to a
// live one whose append is whole: that one is never cut.
// Such a record shows a torn tail when it names this very file (device and
// inode), the file is now longer than the size before, and the size after is
// unknown or larger than the file is now; the finder then cuts the file back
// to the size before and syncs the cut before it appends anything. A file
// that holds the whole append (its size equals the size after), that has
// shrunk (a POP3 server expunged messages) or that has been replaced is left
// as it is. Whatever it says, a record found is made idle (and that synced)
// before the next append, so it can never apply to a later one; a record
// this writer may not write is removed instead (and the removal synced). So
// a fragment is never followed by another message, and a message whose
// append completed is never cut. A writer that may not create the record (a
// directory it cannot write) appends without one, as before.
//
// Durability, the order of the steps: when the length of the append is known
// beforehand, the record is written before the first byte and the commit
// syncs only the file (a record that a power failure brings back then names
// a whole append and cuts nothing). When it is not known, the commit writes
// the final size into the record and syncs it before it syncs the file. After
// a cut, the next record is synced before the first byte. So a writer killed
// between its sync and the removal of its record leaves a record that names
// a whole append, and nothing is cut. A writer killed after its last byte
// but before its commit keeps its message when its length was known (whole,
// though the run never reported it delivered; the sender's retry may bring it
// twice) and has it cut back when it was not.
//
// Trust: the directory may be one every user writes to (mode 1777), so a
// record is believed only when it is a regular file with one link, owned by
// the account this writer runs as or by the owner of the file it speaks of,
// and it is opened without following a link, from the directory's own
// descriptor. Any other file under the record's name is ignored and left in
// place, and the append goes in without a record (the file's own lock still
// keeps the writers apart); the log says which file was ignored and why:
//
//   "Ignored " + record path + " (" + why + ")"
//
// A writer's record is made exclusively when there is none (never written
// through a file someone else put there); a record of an earlier append is
// rewritten only through the descriptor whose file passed those checks.
//
// The names: no reader's pattern matches a name beginning with ".", and the
// record does not begin with the ".pv-<run id>-" of a run's temporary files;
// a sweep finds records by the suffix ".pv-tail" and heals their files with
// HealTornTail, which removes the record, idle or not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/log.h"
#include "platform/os.h"

namespace pv {

// The length to give Begin when the caller cannot tell it in advance.
inline constexpr uint64_t kUnknownLength = UINT64_MAX;

// The tail record of the single file at path (a native path).
std::string TailRecordPath(std::string_view path);

// The record's side of one append. It holds no file: the undo object that
// holds the file (OpenEntry) calls it at each step, with the file open and
// held throughout.
class HealingAppend {
 public:
  HealingAppend() = default;
  // `file` is the single file `path`, open for writing and held against
  // other writers (OpenDeliveryFile). Cuts back a torn tail (see above) and
  // leaves the file positioned at its end. A record that cannot be read, a
  // cut or a sync that fails: file errors at `where`.
  // A record that is not believed is logged in `log` (when given).
  HealingAppend(os::File& file, std::string_view path, std::string_view where, Log* log = nullptr);

  // The size of the file before this append (after any cut).
  uint64_t size_before() const { return size_before_; }
  // Whether the file was cut back when this writer took it.
  bool healed() const { return healed_; }
  const std::string& record_path() const { return record_; }
  // Why a file under the record's name was not believed; empty when none
  // was found or it was believed.
  const std::string& ignored() const { return ignored_; }

  // Writes the record; call before the first byte of the append. length:
  // the bytes the append will add, or kUnknownLength. A directory that
  // refuses the record's name (error 5) leaves the append without one, as
  // appends always were; any other failure: file error at `where`.
  // With `let_go`, a writer that may let go of the file before its sync
  // (LetsGo) takes the lock that says it is alive.
  void Begin(uint64_t length, std::string_view where, bool let_go = false);
  // Whether this writer may let go of the file once its append is whole and
  // BeforeSync was called, sync it then and make the record idle with
  // AfterLetGoSync: its record is written and says the writer is alive.
  bool LetsGo() const { return recorded_ && live_; }
  // After the sync of a file let go of: makes the record idle unless another
  // writer's record has replaced it. Failure: file error at `where`.
  void AfterLetGoSync(std::string_view where);
  // Call before the file is synced at the commit: an append whose length was
  // not known (or came out otherwise) puts its final size into the record
  // and syncs it. Failure: file error at `where`.
  void BeforeSync(os::File& file, std::string_view where);
  // Call after the file is synced, while it is still held: makes the record
  // idle (removes it when the final size is not known). Failure: file error
  // at `where`.
  void AfterSync(std::string_view where);
  // Undoes an append that was not committed, while the file is still held:
  // cuts it back to size_before() and makes the record idle.
  void Rollback(os::File& file);

 private:
  void Ignore(std::string why);

  std::string record_;
  os::Directory directory_;  // the directory of the file and its record
  std::string name_;         // the record's name in it
  os::File own_;             // this writer's record while it exists
  uint32_t owner_ = 0;       // the owner of the file
  Log* log_ = nullptr;
  std::string ignored_;
  bool healed_ = false;
  bool begun_ = false;     // the append may have begun: a rollback cuts back
  bool recorded_ = false;  // this writer's record is on the disk
  bool live_ = false;      // this writer holds the lock that says it is alive
  bool found_live_ = false;  // the record found was of a live writer that let go of the file
  uint64_t size_before_ = 0;
  uint64_t size_after_ = 0;  // kUnknownLength when not known
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// For a sweep: heals the single file `path`, open for writing and held
// against other writers, as a writer that takes it would, then removes its
// record (and syncs its directory). *cut tells whether the file was cut
// back; *ignored says why a record was not believed (it is left in place),
// empty otherwise; the result is the first failure's number.
os::ErrorCode HealTornTail(os::File& file, std::string_view path, bool* cut, std::string* ignored);

}  // namespace pv
