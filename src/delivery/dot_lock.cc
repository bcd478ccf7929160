#include "delivery/dot_lock.h"

#include <algorithm>

#include "frame/fatal.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr uint32_t kPollMs = 10;

enum class Try { kTaken, kHeld, kImpossible };

Try TryCreate(const std::string& name) {
  os::File file;
  // A termination signal between the creation and the note that removes it
  // would leave the lock behind: it waits until both are done.
  os::SignalBlock block;
  // The lock's name is the mailbox's own, as found, with ".lock": used as it
  // is, so that taking the lock never searches the directory.
  os::ErrorCode e = file.Open(name, os::kAccessWriteOnly | os::kShareDenyNone | os::kExactName,
                              os::OpenAction::kCreateNew,
                              os::CreateMode::kPrivate);
  if (e == os::kNoError) {
    // A termination signal while it is held must not leave it behind.
    os::RemoveOnTermination(name);
    file.Close();
    return Try::kTaken;
  }
  if (e != os::kOpenFailed) return Try::kImpossible;  // only "it exists" is worth waiting for
  uint64_t age = 0;
  if (os::SecondsSinceChange(name, &age) == os::kNoError && age >= kStaleDotLockSeconds) {
    os::DeleteFile(name);
  }
  return Try::kHeld;
}

}  // namespace

bool DotLock::Take(Run& run, const std::string& mailbox, const DeliveryRetry& retry) {
  Release();
  const std::string name = mailbox + ".lock";
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    const uint32_t window = retry.wait_ms + run.random.Below(std::max<uint32_t>(retry.random_ms, 1));
    const uint32_t start = os::MillisecondCounter();
    for (;;) {
      const Try result = TryCreate(name);
      if (result == Try::kTaken) {
        path_ = name;
        return true;
      }
      if (result == Try::kImpossible) return false;
      const uint32_t elapsed = os::MillisecondCounter() - start;
      if (elapsed >= window) break;
      os::Sleep(std::min(kPollMs, window - elapsed));
    }
  }
  CheckFileError("Cannot open file (7) " + name, os::kSharingViolation);
  return false;
}

void DotLock::Release() {
  if (path_.empty()) return;
  os::DeleteFile(path_);
  path_.clear();
}

}  // namespace pv
