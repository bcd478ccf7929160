// The sweep (`postvane --sweep [-c cfgname]`, for cron): the leftovers of
// runs that are gone.
//
// A run holds a lock file SPOOLDIR + ".pv-" + run id + ".lock" for as long
// as it lives (os::HoldRunLock), which lists its temporary files; the hidden
// files it writes before they appear under their names are called ".pv-" +
// run id + "-" + anything, and the appends to single files leave a tail
// record "." + name + ".pv-tail" beside the file until they are synced.
//
// The sweep reads the main configuration and looks in SPOOLDIR, its BAD
// directory, MAILDIR and every directory in it, and the directories named by
// the TARGET lines of the spool actions of the routing file. It
//   - removes the temporary files of runs that are gone (their lock file is
//     not locked) once they are older than kSweepAge (kSweepAgeWithoutLock
//     when the run left no lock file): the hidden ".pv-<id>-" files, and the
//     files a lock file lists with "T" that lie in SPOOLDIR and that no live
//     run lists;
//   - heals the single files beside a tail record, as their next writer
//     would (a torn tail is cut back); a file that a writer holds is left;
//   - lists, one line each, the files kept on purpose (a capture of standard
//     input that a fatal run kept): "Kept " + path + " size " + bytes +
//     " age " + h:mm:ss + " for " + recipients; they are never removed, nor
//     the lock file that records them;
//   - removes the lock files of runs that are gone and kept nothing.
// Every file removed or cut back is named on a line ("Removed ", "Cut back ").
// It never removes a file that a live run lists or holds, nor one younger
// than kSweepAge. Lines end in CR LF. A routing file that cannot be read is
// a fatal error, as for a run.
#pragma once

#include <cstdint>

#include "settings/run.h"

namespace pv {

// The age, in seconds, from which a file of a run that is gone is removed:
// of a run whose lock file is there and not locked, and of a run that left
// no lock file (a run makes one only once it makes a temporary file in
// SPOOLDIR, so a live run may be writing a hidden file without one).
inline constexpr uint64_t kSweepAge = 300;
inline constexpr uint64_t kSweepAgeWithoutLock = 3600;

// Sweeps after the main configuration has been loaded.
void Sweep(Run& run);

// The run's lock file: SPOOLDIR + ".pv-" + run id + ".lock".
std::string RunLockPath(const Run& run);

}  // namespace pv
