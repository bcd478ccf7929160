// Opening a shared file for writing, waiting while another process holds it.
//
// The file is opened write-only with deny-write sharing, so while it is open
// no other writer gets it: a single-file mailbox or an index file holds the
// messages of one writer at a time. A missing file is created (exclusively,
// read-write, deny-none, with the permissions of `create`) and never truncated: a
// file that another process created in the meantime is opened on the next
// try. A file that is not a regular file (a symbolic link, a device) is
// refused with error 5 like a file that cannot be opened.
//
// Up to 20 attempts, each failed one followed by a wait of 500 ms plus
// run.random.Below(1000) ms (the twentieth included). During a wait a file
// that another writer holds is waited for and taken the moment it is let go;
// any other refusal is retried every 1 ms. So a writer does not sit out a
// window whose holder has already let go. After the last wait the
// run ends with the file error "Cannot open file (7) " + name and the error
// of the last try.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// The waiting rules; the defaults are those of every delivery.
struct DeliveryRetry {
  int attempts = 20;
  uint32_t wait_ms = 500;     // every wait lasts at least this long,
  uint32_t random_ms = 1000;  // plus run.random.Below(random_ms) (one draw per wait)
  uint32_t poll_ms = 1;       // the interval of the other tries during a wait
};

// On return `file` is open for writing at offset 0 with no pending error.
// Returns true when this call created the file (its directory entry is new).
bool OpenDeliveryFile(Run& run, os::File& file, std::string_view name,
                      const DeliveryRetry& retry = DeliveryRetry(),
                      os::CreateMode create = os::CreateMode::kShared);

}  // namespace pv
