// Helpers shared by the POSIX implementation of os.h. Nothing outside
// src/platform/ includes this file (the platform's own tests do).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

// Marks a large buffer that a run seldom writes (one for a signal handler, or
// for temporary files): kept apart from the small data every run writes, so
// that those share as few pages as possible (each page a process writes is
// a page the kernel must give it).
#if defined(__x86_64__) && defined(__ELF__)
#define PV_SELDOM_WRITTEN __attribute__((section(".lbss")))
#else
#define PV_SELDOM_WRITTEN
#endif

namespace pv::os::internal {

// The OS/2 error number for an errno value; an errno outside the table is 5.
// ENOENT gives 2; callers that must tell a missing directory from a missing
// last component use MissingError.
ErrorCode FromErrno(int err);
// The same number without noting err as the latest failure.
ErrorCode MappedCode(int err);
// The latest errno FromErrno or MissingError turned into a number (0 = none
// yet), whose text FailureText gives.
extern int latest_errno;

// For an ENOENT on path: 3 when the directory that should hold the last
// component does not exist (or is not a directory), else not_found.
ErrorCode MissingError(const std::string& path, ErrorCode not_found);

// The directory part of a path: everything before the last "/" ("/" for a
// name in the root, "." for a bare name).
std::string ParentDirectory(const std::string& path);

// The OS/2 error number of the latest failure of a path operation on path
// (errno as it was left by the call): ENOENT becomes MissingError.
ErrorCode PathError(const std::string& path, int err, ErrorCode not_found);

// ASCII case-insensitive equality.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Calendar fields of a moment given as seconds since 1970-01-01 UTC, shifted
// by a zone offset in seconds east of UTC. Pure arithmetic: safe in a signal
// handler.
DateTime CivilTime(int64_t utc_seconds, int32_t offset_seconds);

// The zone offset (seconds east of UTC) that TZ gives, when TZ is one the C
// library would read without a rule for daylight saving time: a name of UTC
// ("UTC", "GMT", "Etc/UTC" and their like, or TZ set but empty) while TZDIR
// is unset, or a name and an offset ("XYZ-3", "<+0530>-5:30") for which no
// zone file of that name exists. The answer for a TZ value is kept until TZ
// changes. False for anything else (TZ unset, a zone file, a daylight saving
// rule): the C library's own conversion is then the one to use.
bool FixedZoneOffset(int32_t* offset_seconds);

// The report of a caught signal, in OS/2 terms. context is the handler's
// third argument (a ucontext_t) or null.
TrapReport ReportFor(int signal_number, const siginfo_t* info, const void* context);

// The file under the semaphore directory that a semaphore name maps to
// ("\SEM32\A\B" -> <dir>/SEM32/A/B, upper-cased). With create, the semaphore
// directory and the name's subdirectories are made (mode 0700) when missing.
// Fails (nonzero) for a name that is not below "\SEM32\", for a component "."
// or "..", and for a default semaphore directory that is not owned by the user
// or that others may write to.
ErrorCode SemaphorePath(std::string_view name, bool create, std::string* path);

// The path with every directory resolved as ResolvePath does and the last
// component kept exactly as given (the open mode kExactName).
std::string ResolveExactLast(std::string_view path);

// Forgets the remembered resolutions that lead to the resolved directory (or
// below it); true when there were any, so that an open which found the
// directory gone may resolve its path anew.
bool ForgetResolvedDirectory(const std::string& resolved);

// Remembers the directory of an absolute path that was just opened as given
// as found as given (what resolving the path would have remembered).
void RememberParentOfOpened(const std::string& path);

// Whether this process found the resolved absolute path a directory already
// (looked up with a trailing "/" while resolving it, or by IsDirectory); and
// notes that it did. ForgetResolvedDirectory forgets it again.
bool SeenAsDirectory(const std::string& resolved);
void NoteSeenDirectory(const std::string& resolved);

// Every letter-case variant of a name (the name itself among them), when it
// has at most four ASCII letters; none for a longer name, which is matched by
// reading its directory instead.
std::vector<std::string> CaseVariants(std::string_view name);

// Counts one reading of a directory listing (DirectoryReads).
void CountDirectoryRead();

// Reads the open listing to its end and appends the names of the kind asked
// for (never "." and ".."; a link counts as itself, never as what it names),
// then closes it.
void CollectNames(DIR* dir, FindKind kind, std::vector<std::string>* names);

// Forgets a name remembered by RemoveOnTermination, given as a native
// resolved path; DeleteFile calls it for every file it removes.
void ForgetTemporaryFile(const std::string& native);
// The record of temporary files in the run's lock file (run_lock.cc):
// a temporary file about to be made ("T"), a name that could not be made
// after all ("F": not this run's), a temporary file kept on purpose (listed when the
// run ends by a fatal error or a signal), a kept file forgotten again (it was
// deleted). ListKeptFiles writes the "K" lines of the kept files that still
// exist and tells whether there were any; it is async-signal-safe.
void RecordTemporaryFile(const std::string& native);
void RecordForeignFile(const std::string& native);
void KeepTemporaryFile(const std::string& native);
void ForgetKeptFile(const std::string& native);
// With sync (a run that a signal or a trap ends), each kept file, its
// directory and the lock file are synced as well: the run that kept them
// did not get to it.
bool ListKeptFiles(bool sync = false);
// For a termination signal: lists the kept files, and removes the lock file
// when there are none (async-signal-safe). A trap only lists them: its lock
// file is left for the sweep.
void EndRunLockOnTermination();
// "/proc/self/fd/" + the descriptor's number: a path to the open file
// itself, also to one without a name. Async-signal-safe.
inline void DescriptorPath(int fd, char (&path)[32]) {
  static const char kPrefix[] = "/proc/self/fd/";
  memcpy(path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  size_t n = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < sizeof digits);
  size_t at = sizeof kPrefix - 1;
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
}

// For a termination signal or a trap: puts the message of
// WriteOutOnTermination (or NameOnTermination) on the disk
// (async-signal-safe).
void WriteOutHeldMessage();

// Forgets every remembered name, as in a process that has just started (for
// tests that fork a child from a process whose earlier work left names).
void ForgetAllTemporaryFiles();

}  // namespace pv::os::internal
