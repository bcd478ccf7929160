// The dotlock of a mailbox file, as mutt, mailx, procmail and Dovecot take
// it: the file mailbox + ".lock", created exclusively next to the mailbox and
// removed once the mailbox is let go.
//
// The lock file holds "<process id>:<host name>\n" of its taker. A lock of
// this host whose process is gone is taken over at once; one of another host,
// or without a process id, is taken to be left over from a process that died
// once it has not changed for 5 minutes: it is removed and the lock taken
// anew. A lock file is believed only when it is a regular file with one
// link, owned by this process's account, by the mailbox's owner or by root
// (opened without following a link); any other file under the lock's name
// is ignored, left in place and logged ("Ignored " + path + " (" + why +
// ")"), and the delivery goes on without a dotlock. Only a lock with a
// second name younger than 10 seconds is waited for instead: mail readers
// that take their lock by a hard link leave one for a moment. A live
// lock is waited for in the rhythm of OpenDeliveryFile (up to 20 windows of
// 500 ms plus up to 999 ms by default, retried every 10 ms). A directory that does not
// let this process create the lock file (no write permission, a read-only
// file system) means no dotlock: the mailbox's own lock then stands alone,
// as with the other writers that cannot take one.
//
// Two processes that find the same stale lock may both take it over; the
// mailbox's own lock still keeps their appends apart.
#pragma once

#include <cstdint>
#include <string>

#include "delivery/delivery_file.h"
#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// Locks older than this are taken over.
inline constexpr uint64_t kStaleDotLockSeconds = 300;

// What a lock file found is.
enum class LockState {
  kGone,         // there is none (any more)
  kLive,         // its taker may be running: wait
  kDead,         // its taker, a process of this host, is gone
  kStale,        // unchanged for kStaleDotLockSeconds
  kNotBelieved,  // not a file of a writer (see above)
};

// The text a lock holds: "<pid>:<host name>\n" of this process.
std::string DotLockText();

// Looks at the lock file `name` of `directory`; `owner` is the mailbox's
// owner. *why says why a file is not believed; *seen is the file looked at
// (for RemoveDotLockSeen).
LockState LookAtDotLock(const os::Directory& directory, const std::string& name, uint32_t owner,
                        std::string* why, os::ObjectFacts* seen);
// Removes the lock file `name` when it is still the file `seen`; true when
// it was removed.
bool RemoveDotLockSeen(const os::Directory& directory, const std::string& name,
                       const os::ObjectFacts& seen);

class DotLock {
 public:
  DotLock() = default;
  DotLock(const DotLock&) = delete;
  DotLock& operator=(const DotLock&) = delete;
  ~DotLock() { Release(); }

  // Takes the lock of the mailbox file `mailbox`. True when it is held;
  // false when the directory lets no lock be made. After the last window
  // the run ends with the file error "Cannot open file (7) " + the lock's
  // name and error 32.
  bool Take(Run& run, const std::string& mailbox, const DeliveryRetry& retry = DeliveryRetry());
  // Removes the lock if this object holds it.
  void Release();

  const std::string& path() const { return path_; }

 private:
  std::string path_;        // the lock held, or empty
  os::Directory directory_;  // the mailbox's directory while the lock is held
};

}  // namespace pv
