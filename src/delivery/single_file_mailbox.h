// The opening shared by the layouts that keep a whole mailbox in one file
// and append each message to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/healing_append.h"
#include "delivery/mailbox_entry.h"
#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// A single-file mailbox held for one append.
struct HeldMailboxFile {
  std::unique_ptr<os::SignalBlock> signals;  // held from the moment the file is ours
  os::File file;                             // write-only, deny-write, at its end
  uint64_t size = 0;                         // the size before the append
  bool created = false;                      // this call made the file
  HealingAppend tail;                        // a torn tail is cut back already
};

// Opens the mailbox file `name` for an append (OpenDeliveryFile: waits while
// another writer holds it, creates it when missing), cuts back a tail that a
// writer which died left torn (HealingAppend) and moves to its end; a
// failure there is fatal at `where`. An entry made from it hands `tail` to
// OpenEntry::RecordTail before its first byte.
HeldMailboxFile HoldMailboxFile(Run& run, const std::string& name, std::string_view where);

// The entry of a single-file mailbox: the file held as above, cut back to its
// old size unless committed, with CR LF CR LF written when the file already
// held a byte (a failure fatal at `blankPairCode`), then `separator` (fatal
// at `separatorCode`). `length`: the bytes the caller writes after those,
// when it knows them (then the commit needs one sync), else kUnknownLength.
std::unique_ptr<OpenEntry> OpenSingleFileEntry(Run& run, const std::string& name,
                                               std::string_view blankPairCode,
                                               std::string_view separator = {},
                                               std::string_view separatorCode = {},
                                               uint64_t length = kUnknownLength);

}  // namespace pv
