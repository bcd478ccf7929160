// The dotlock of a mailbox file, as mutt, mailx, procmail and Dovecot take
// it: the file mailbox + ".lock", created exclusively next to the mailbox and
// removed once the mailbox is let go.
//
// A lock whose file has not changed for 5 minutes is taken to be left over
// from a process that died: it is removed and the lock taken anew. A live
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
#include "settings/run.h"

namespace pv {

// Locks older than this are taken over.
inline constexpr uint64_t kStaleDotLockSeconds = 300;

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
  std::string path_;  // the lock held, or empty
};

}  // namespace pv
