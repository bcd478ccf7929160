// Delivery into a spool directory that another program watches.
//
// One call writes one delivery of a working copy, in one of the layouts:
//   kPlain        n.MSG, the working copy unchanged;
//   kSharedIndex  n.MSG and one line appended to INDEX.LST;
//   kOwnIndex     n.MSG and a new m.IDX that holds the one line;
//   kQueue        n.FWD, a forwarding-queue file: "V000", five 0 bytes, one 1
//                 byte, the sender, "(" recipient ")", then the working copy
//                 (dot-stuffed with DUMMYTOUCAN); afterwards the event
//                 semaphore \SEM32\WEASEL\FORWARDMAIL is posted when it can be
//                 opened (failures are silent). Any layout value from 6 up is
//                 a queue.
// The index line is sender + " " + recipient + " " + the path of the .MSG
// file + CR LF.
//
// Every new file is written under a hidden name and appears under its
// unique name only once its bytes are synced (WholeFile), so a reader never
// sees part of one; the message file is in place, and its directory entry
// synced, before its index line is written or the semaphore is posted.
// INDEX.LST is held with deny-write sharing while the line goes in, and a
// line that a writer which died left half-written is cut back by the next
// writer before it appends (HealingAppend). Termination signals wait until
// the delivery is complete or undone. Failures are fatal ("#28" opening the
// working copy, "#28a" the queue header, "#29" copying, the dot-stuffing
// codes, the creation errors of WholeFile and OpenDeliveryFile); a delivery
// that fails leaves none of its new files behind, and an INDEX.LST whose
// line could not be written is cut back to its size before the line.
#pragma once

#include <string>
#include <string_view>

#include "settings/run.h"

namespace pv {

enum class SpoolLayout { kPlain = 1, kSharedIndex = 2, kOwnIndex = 3, kQueue = 6 };

// directory is a native path ending in the separator. Returns the path of
// the new message or queue file.
std::string DeliverToSpool(Run& run, std::string_view directory, SpoolLayout layout,
                           std::string_view workingCopyFile, std::string_view sender,
                           std::string_view recipient);

}  // namespace pv
