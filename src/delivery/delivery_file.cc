#include "delivery/delivery_file.h"

#include <algorithm>
#include <string>

#include "frame/fatal.h"

namespace pv {

namespace {

// One try: open the existing file, or create it when it is missing. A file
// that another writer holds is waited for up to wait_ms.
os::ErrorCode TryOpen(os::File& file, std::string_view name, bool& created, uint32_t wait_ms,
                      os::CreateMode create) {
  created = false;
  os::ErrorCode e = file.OpenWaiting(name, os::kAccessWriteOnly | os::kShareDenyWrite,
                                     os::OpenAction::kOpenExisting, os::CreateMode::kShared,
                                     wait_ms);
  if (e == os::kFileNotFound || e == os::kOpenFailed) {
    e = file.Open(name, os::kDefaultOpenMode, os::OpenAction::kCreateNew, create);
    created = e == os::kNoError;  // exclusive creation: certainly a regular file
    return e;
  }
  if (e == os::kNoError && !file.IsRegular()) {
    file.Close();
    e = os::kAccessDenied;
  }
  return e;
}

}  // namespace

bool OpenDeliveryFile(Run& run, os::File& file, std::string_view name,
                      const DeliveryRetry& retry, os::CreateMode create) {
  bool created = false;
  os::ErrorCode last = os::kNoError;
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    last = TryOpen(file, name, created, 0, create);
    if (last == os::kNoError) break;
    const uint32_t window = retry.wait_ms + run.random.Below(std::max<uint32_t>(retry.random_ms, 1));
    const uint32_t start = os::MillisecondCounter();
    for (;;) {
      const uint32_t elapsed = os::MillisecondCounter() - start;
      if (elapsed >= window) break;
      if (last == os::kSharingViolation) {
        // Held by another writer: wait for its lock for the rest of the window.
        last = TryOpen(file, name, created, window - elapsed, create);
      } else {
        os::Sleep(std::min(std::max<uint32_t>(retry.poll_ms, 1), window - elapsed));
        last = TryOpen(file, name, created, 0, create);
      }
      if (last == os::kNoError) break;
    }
    if (last == os::kNoError) break;
  }
  if (last != os::kNoError || !file.IsOpen()) {
    CheckFileError("Cannot open file (7) " + std::string(name),
                   last != os::kNoError ? last : os::kOpenFailed);
  }
  file.TakeError();  // the refused tries are no error of the caller
  return created;
}

}  // namespace pv
