/*
 * Opens a mailbox file for one append and wraps it in an entry that undoes the append unless it is
 * committed. The torn tail is cut back before the size is taken, since that size decides both the
 * blank pair and where the undo cuts.
 */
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
  // Made only after the open, so this block does not cover the wait for another writer.
  held.signals = std::make_unique<os::SignalBlock>();
  held.tail = HealingAppend(held.file, name, where, &run.log);
  held.size = held.tail.size_before();
  return held;
}

std::unique_ptr<OpenEntry> OpenSingleFileEntry(Run& run, const std::string& name,
                                               std::string_view blankPairCode,
                                               std::string_view separator,
                                               std::string_view separatorCode, uint64_t length) {
  HeldMailboxFile held = HoldMailboxFile(run, name, blankPairCode);
  const bool blank_pair = held.size != 0;
  auto entry = std::make_unique<OpenEntry>(std::move(held.signals), std::move(held.file), name,
                                           OpenEntry::Undo::kCutBack, held.size);
  entry->SetLocation(blankPairCode);
  if (held.created) entry->SyncOnCommit(DirectoryOf(os::ResolvePath(name)));
  // The record must count the bytes written below as well: 100 message bytes after a non-empty
  // mailbox, without a separator, make 4 + 100 = 104. An unknown length is handed on unchanged, as
  // adding to it would give a false size.
  const uint64_t leading = (blank_pair ? kBlankPair.size() : 0) + separator.size();
  entry->RecordTail(std::move(held.tail), length == kUnknownLength ? kUnknownLength : leading + length,
                    blankPairCode, true);
  if (blank_pair) entry->WriteLeading(kBlankPair, blankPairCode);
  if (!separator.empty()) entry->WriteLeading(separator, separatorCode);
  return entry;
}

}  // namespace pv
