#include "delivery/single_file_mailbox.h"

#include <utility>

#include "delivery/delivery_file.h"
#include "delivery/mailbox_modes.h"
#include "frame/fatal.h"

namespace pv {

namespace {

constexpr std::string_view kBlankPair = "\r\n\r\n";

}  // namespace

HeldMailboxFile HoldMailboxFile(Run& run, const std::string& name, std::string_view where) {
  HeldMailboxFile held;
  held.created = OpenDeliveryFile(run, held.file, name, DeliveryRetry(), MailboxMode(run.settings));
  held.signals = std::make_unique<os::SignalBlock>();
  if (!held.created) CheckFileError(where, held.file.SeekToEnd(&held.size));
  return held;
}

std::unique_ptr<OpenEntry> OpenSingleFileEntry(Run& run, const std::string& name,
                                               std::string_view blankPairCode) {
  HeldMailboxFile held = HoldMailboxFile(run, name, blankPairCode);
  auto entry = std::make_unique<OpenEntry>(std::move(held.signals), std::move(held.file), name,
                                           OpenEntry::Undo::kCutBack, held.size);
  entry->SetLocation(blankPairCode);
  if (held.created) entry->SyncOnCommit(DirectoryOf(os::ResolvePath(name)));
  if (held.size != 0) entry->WriteLeading(kBlankPair, blankPairCode);
  return entry;
}

}  // namespace pv
