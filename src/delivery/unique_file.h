// Collision-free file names in a shared directory.
//
// A name counts only once the file exists: it is reserved by creating the
// file exclusively (failing when the name is taken), so two processes never
// obtain the same name and no existing file is ever handed out. The names are
// directory + n + extension, n drawn from run.random from 0 to 99,999,999 and
// written in decimal without leading zeros.
//
// A directory that does not exist ends the run at once with the fatal error
// "Invalid path: " + directory. Any other failure draws the next number after
// a pause of 1 ms; after 256 candidates that could not be created the run ends
// with "Cannot create a unique file in " + directory.
//
// A file created with CreateMode::kPrivate is a temporary file: a
// termination signal removes it (os::RemoveOnTermination) unless it was
// deleted before.
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// The number of names tried before giving up.
inline constexpr int kUniqueFileCandidates = 256;

// Creates a new, empty file under a fresh name and returns its path; the file
// is closed and stays on disk for the caller. directory ends in "/";
// extension is empty or begins with ".".
std::string CreateUniqueFile(Run& run, std::string_view directory, std::string_view extension,
                             os::CreateMode mode = os::CreateMode::kShared);

// The same, but the new file is left open in `file`: read-write, deny-read-write,
// at offset 0, with no pending error.
std::string OpenUniqueFile(Run& run, os::File& file, std::string_view directory,
                           std::string_view extension,
                           os::CreateMode mode = os::CreateMode::kShared);

}  // namespace pv
