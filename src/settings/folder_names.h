// Folder names that can neither escape their mailbox nor vanish into it.
//
// A mailbox name "user/Folder" (a deeper "user/A/B") names a folder of the
// user's mailbox. Each part after the user's name must be a name of its own:
// not empty, not "." or "..", not beginning with a dot (the folder's
// directory is "." + the parts joined by "."), without a "\" (which becomes
// a "/" in a path), and the folder's directory name no longer than a file
// system takes (255 bytes). Anything else is refused where it is read: a
// USERS entry is skipped and logged, a TARGET is a delivery error of that
// target, and --check reports both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/config_problem.h"
#include "settings/run.h"

namespace pv {

// The longest name of one directory entry.
inline constexpr size_t kLongestFileName = 255;

// What is wrong with the folder part of a mailbox name, as a text that names
// it ("Invalid folder name \"joe/..\": a part is \"..\""); empty when the
// name has no folder part or a sound one. With `cut` the name is only the
// start of a longer one, cut where the line it was read from was cut: a
// folder name is then refused ("its line is longer than 255 characters"),
// since mail would go into a name nobody wrote; a name without a folder part
// is left as it is.
std::string FolderNameError(std::string_view mailbox, bool cut = false);

// Drops the USERS entries whose folder part is refused, each logged with its
// reason ("Skipped USERS entry: " + the error) and, with a check, reported
// as a problem of the USERS line. cut_entries are the positions in USERS of
// the entries whose line was cut in them.
void DropRefusedFolderEntries(Run& run, ConfigCheck* check, const std::vector<size_t>& cut_entries = {});

}  // namespace pv
