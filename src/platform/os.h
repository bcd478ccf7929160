// The one door to the operating system.
//
// Everything above this folder speaks OS/2 terms: error numbers, open modes
// with sharing flags, "\SEM32\" semaphore names, drive-letter paths. This
// interface provides those services; its implementation (the other files of
// this folder) is the only code of the program that calls POSIX or Linux.
//
// Paths given to these functions are native paths (see NativePath). Opening an
// existing file or directory tries the exact path first and, only when that
// does not exist, resolves each component by an ASCII case-insensitive match in
// its directory. A new file is created in the resolved directory under the name
// as given.
//
// Every function that can fail returns an OS/2 error number: 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace pv::os {

using ErrorCode = uint32_t;

// OS/2 error numbers that the program distinguishes.
inline constexpr ErrorCode kNoError = 0;
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kPathNotFound = 3;
inline constexpr ErrorCode kTooManyOpenFiles = 4;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInvalidHandle = 6;
inline constexpr ErrorCode kNotEnoughMemory = 8;
inline constexpr ErrorCode kNoMoreFiles = 18;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kInvalidParameter = 87;
inline constexpr ErrorCode kOpenFailed = 110;
inline constexpr ErrorCode kDiskFull = 112;
inline constexpr ErrorCode kBadExeFormat = 193;
inline constexpr ErrorCode kFilenameTooLong = 206;
inline constexpr ErrorCode kSemaphoreNotFound = 187;
inline constexpr ErrorCode kDuplicateName = 285;
inline constexpr ErrorCode kTimeout = 640;

// ---------------------------------------------------------------- paths

// Turns an input path (drive letter, "\" or "/" separators) into a native
// path: a leading "X:" becomes the value of POSTVANE_DRIVE_X (X upper-case) or
// is dropped when that variable is unset; every "\" becomes "/". Relative
// paths stay relative.
std::string NativePath(std::string_view text);

// The path that names the same existing object with every component resolved
// case-insensitively (exact match first; among several inexact matches the
// first in byte order). Components that do not exist are kept as given, so
// the result of a path to a file that is about to be created names it in its
// resolved directory.
//
// The cost does not grow with the size of a directory where it can be
// helped: an absolute directory resolved once is remembered for the rest of
// the process (a remembered directory that has gone is resolved anew by the
// open that misses it), and a last component with at most four ASCII letters
// is matched by looking up its letter-case variants (at most 16 lookups, 8
// for a number + ".MSG") instead of reading the directory. Only a longer name
// that does not exist as written reads the directory.
std::string ResolvePath(std::string_view path);

// How many directory listings this process has read so far (case-insensitive
// lookups and directory searches), so a test can show that an operation reads
// none.
uint64_t DirectoryReads();

// The directory of the running executable, ending in "/".
std::string ExecutableDirectory();

// OS/2 wildcard test on one name, ASCII case-insensitive: "*" any run, "?" any
// one character; a pattern "*.*" also matches a name without a dot.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// ---------------------------------------------------------------- files

// Open-mode flags, as OS/2 DosOpen takes them.
inline constexpr uint32_t kAccessReadOnly = 0x0000;
inline constexpr uint32_t kAccessWriteOnly = 0x0001;
inline constexpr uint32_t kAccessReadWrite = 0x0002;
inline constexpr uint32_t kAccessMask = 0x0007;
inline constexpr uint32_t kShareDenyReadWrite = 0x0010;
inline constexpr uint32_t kShareDenyWrite = 0x0020;
inline constexpr uint32_t kShareDenyRead = 0x0030;
inline constexpr uint32_t kShareDenyNone = 0x0040;
inline constexpr uint32_t kShareMask = 0x0070;
inline constexpr uint32_t kNoInherit = 0x0080;  // every descriptor is close-on-exec anyway

// The process-wide default: read-write access, deny-none sharing.
inline constexpr uint32_t kDefaultOpenMode = kAccessReadWrite | kShareDenyNone;
// Added to an open mode: the last path component is used exactly as given and
// no other letter case of it is looked for (the directory part is still
// resolved). For names that only this program makes (hidden temporary files,
// tail records), so that opening or creating one never reads the directory.
inline constexpr uint32_t kExactName = 0x10000;
// Not an OS/2 flag: the open fails with 5 unless the path leads (through
// links or not) to a regular file. Reading a device, a FIFO or a socket may
// never come to an end.
inline constexpr uint32_t kRegularOnly = 0x00020000;
// Not an OS/2 flag: every write goes to the end of the file as it is at that
// moment, in one step, so that writers who hold no common lock (a shared
// log after its mutex timed out) never write over each other's bytes.
inline constexpr uint32_t kAppendOnly = 0x00040000;
// Not an OS/2 flag: no sharing lock is taken at the open; the openings of
// the file keep out of each other's way with byte-range locks (LockRange)
// only. For a small record that several writers share.
inline constexpr uint32_t kRangeLocksOnly = 0x00080000;

enum class OpenAction {
  kOpenExisting,      // open if it exists, fail (110) if it does not
  kCreateNew,         // create it, fail (110) if it exists: atomic exclusive creation
  kOpenOrCreate,      // open if it exists, else create it
  kReplaceOrCreate,   // truncate if it exists, else create it
};

// The permissions of a file or directory the program creates. kShared:
// 0666 (a directory 0777) less the umask, for files that programs of other
// users watch; kPrivate: 0600 (0700), for temporary files; Exactly(bits):
// those bits whatever the umask, for mailboxes. Exact bits are given to what
// the call itself made: a file created exclusively (kCreateNew), a directory
// that CreateDirectory made.
class CreateMode {
 public:
  static const CreateMode kShared;
  static const CreateMode kPrivate;
  static constexpr CreateMode Exactly(uint32_t permissions) { return CreateMode(permissions & 07777, true); }

  constexpr uint32_t permissions() const { return permissions_; }
  constexpr bool exact() const { return exact_; }
  constexpr bool operator==(const CreateMode&) const = default;

 private:
  constexpr CreateMode(uint32_t permissions, bool exact) : permissions_(permissions), exact_(exact) {}
  uint32_t permissions_;
  bool exact_;
};
inline constexpr CreateMode CreateMode::kShared{0666, false};
inline constexpr CreateMode CreateMode::kPrivate{0600, false};

// What a name in a directory, or an open file or directory, is on the disk.
enum class ObjectKind { kRegular, kDirectory, kLink, kOther };

struct ObjectFacts {
  ObjectKind kind = ObjectKind::kOther;
  uint32_t owner = 0;        // the user id that owns it
  uint64_t links = 0;        // its number of hard links
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t age_seconds = 0;  // since its last change (0 for a change in the future)
};

// The user id this process acts as (its effective user).
uint32_t EffectiveUser();

// Whether an open or looked-at object may be believed: a regular file with
// one name, owned by the account this process acts as, by `other_owner`
// (the owner of the mailbox it belongs to) or by root. *why says what is wrong with it
// otherwise ("a symbolic link", "2 links", "owned by user 1001", ...).
bool IsTrustedFile(const ObjectFacts& facts, uint32_t other_owner, std::string* why);

class Directory;

// An open file. Sharing modes are whole-file locks taken right after the open
// and held until the close, so they hold between processes and between two
// openings in one process: write access with deny-write or deny-read-write is
// exclusive; write access with deny-none, and read access with deny-write, are
// shared; read access with deny-none takes none; deny-read counts as
// deny-read-write. A lock that cannot be had at once fails the open with 32.
// A replace-or-create open truncates only after its lock is held.
//
// An open for write access never follows a symbolic link in the last path
// component (such an open fails with 5), so a mailbox is never written
// through a link. Opening a directory fails with 5. An open never waits for
// the other end of a FIFO: a write-only open of a FIFO that nobody reads
// fails with 5.
//
// Every operation returns its error number and also keeps the latest nonzero
// one as the handle's pending error (a success does not clear it);
// TakeError() returns and clears it, so one check covers every unchecked
// operation since the previous check. A write that stores fewer bytes than it
// was given fails with 112.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  ErrorCode Open(std::string_view path, uint32_t mode, OpenAction action,
                 CreateMode create = CreateMode::kShared);
  // The same, but a lock that another opening holds is waited for, up to
  // lock_wait_ms, and taken the moment it is let go (32 once the time is
  // up). A name that no longer leads to the file that was waited on (it was
  // removed or replaced meanwhile) is opened anew within the same time.
  // The wait is a blocking lock request that SIGALRM ticks of the process's
  // real-time interval timer interrupt; the timer and the signal's handler
  // are the caller's again on return. Meant for a single-threaded program.
  ErrorCode OpenWaiting(std::string_view path, uint32_t mode, OpenAction action,
                        CreateMode create, uint32_t lock_wait_ms);
  // Opens the file `name` (one component, used exactly as given) of an open
  // directory as Open does, but never through a symbolic link, for reading
  // as well (5 then).
  ErrorCode OpenAt(const Directory& directory, std::string_view name, uint32_t mode,
                   OpenAction action, CreateMode create = CreateMode::kShared);
  // What the open file is (kind, owner, links, device, inode, size).
  ErrorCode Facts(ObjectFacts* facts);
  // The path it was opened by: for a file opened by name, the name it has
  // on the disk (empty when it was not opened by a name).
  const std::string& OpenedPath() const { return path_; }
  // The same as the opening itself saw it, without asking the system again
  // (asks it where the opening could not see it): for checks of what was
  // opened, made right after the opening.
  ErrorCode FactsAtOpen(ObjectFacts* facts);
  // Takes over standard input for reading (it is not closed by Close).
  ErrorCode OpenStandardInput();
  // Opens, for reading, the regular file that standard input is, anew and
  // from its first byte: an opening of its own, whose reads and position do
  // not touch standard input's (5 when standard input is no regular file or
  // may not be opened so).
  ErrorCode ReopenStandardInput();
  // The same for the regular file open in `other` (a file OpenUnnamed made,
  // say): an opening of its own, for reading, from its first byte.
  ErrorCode ReopenOf(const File& other);
  // Makes a new regular file without a name in `directory`, open for
  // reading and writing with the permissions of `create`: no other process
  // can find or open it, and it is gone with its last descriptor, also when
  // the process is killed. Where the file system cannot make such a file
  // (EOPNOTSUPP, EISDIR, EINVAL), the file `fallback` (one component) is
  // made in it exclusively instead, as OpenAt would make it. *unnamed says
  // which of the two it is.
  ErrorCode OpenUnnamed(const Directory& directory, std::string_view fallback, CreateMode create,
                        bool* unnamed);
  // Gives the file without a name open here (OpenUnnamed) the name `name`
  // in `directory`, in one step that fails (110) when the name exists; the
  // file stays open. Nothing is synced. The name is listed in the run's lock
  // before it appears, as a temporary file's is, unless `listed` is false:
  // for a file that says itself what is to become of it when its run dies
  // (a dotlock names its taker).
  ErrorCode NameIn(const Directory& directory, std::string_view name, bool listed = true);
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to size bytes at the current position; *read = 0 at end of file.
  ErrorCode Read(void* buffer, size_t size, size_t* read);
  ErrorCode Write(const void* buffer, size_t size);
  ErrorCode Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Writes the bytes at `offset`, leaving the current position where it is
  // (one call for a small record rewritten in place). Failures as Write.
  ErrorCode WriteAt(uint64_t offset, std::string_view bytes);
  ErrorCode Seek(uint64_t offset);
  ErrorCode SeekToEnd(uint64_t* offset = nullptr);
  ErrorCode Size(uint64_t* size);
  // The size a regular file had when Open opened it (UINT64_MAX when not
  // known), without asking the system again.
  uint64_t SizeAtOpen() const { return size_at_open_; }
  ErrorCode Truncate(uint64_t size);
  // Flushes the file's data to the disk.
  ErrorCode Sync();
  ErrorCode Close();

  // Lets go of the sharing lock the open took (and of every byte-range
  // lock of this opening), while the file stays open: from here on other
  // openings may hold it.
  ErrorCode LetGo();
  // Reads up to size bytes at `offset`, leaving the current position where
  // it is; *read = 0 at end of file.
  ErrorCode ReadAt(uint64_t offset, void* buffer, size_t size, size_t* read);
  // An exclusive lock of this opening on `length` bytes at `offset` (they
  // need not exist), beside the sharing lock: 32 when another opening holds
  // any of them. Held until UnlockRange, LetGo or the close; a process that
  // dies lets go of it.
  ErrorCode LockRange(uint64_t offset, uint64_t length);
  ErrorCode UnlockRange(uint64_t offset, uint64_t length);
  // Whether another opening (of this process or another) holds a lock on any
  // of the bytes; false when it cannot be told.
  bool RangeHeldElsewhere(uint64_t offset, uint64_t length);

  // Moves up to size bytes from this file's current position to the current
  // position of `to`, inside the kernel where the file system allows (the
  // bytes never pass through the program), else through a buffer of its own.
  // *copied = 0 at the end of this file. A read failure is recorded here, a
  // write failure on `to`; the result is the first failure.
  ErrorCode CopyTo(File& to, size_t size, size_t* copied);

  // Whether the open file is a regular file and not reached through a
  // symbolic link in its last component.
  bool IsRegular() const;
  // The device and inode numbers of the open file: two openings of one file
  // give the same pair.
  ErrorCode Identity(uint64_t* device, uint64_t* inode);

  ErrorCode TakeError() {
    ErrorCode e = pending_;
    pending_ = 0;
    return e;
  }
  ErrorCode PendingError() const { return pending_; }

 private:
  ErrorCode Record(ErrorCode e) {
    if (e != 0) {
      pending_ = e;
      NoteFileFailure(path_, e);
    }
    return e;
  }
  static void NoteFileFailure(const std::string& path, ErrorCode e);
  // Reopens the open descriptor `source` for reading (-1: standard input).
  ErrorCode ReopenOf(int source);
  friend void NameOnTermination(const File& file, std::string_view hidden, std::string_view path,
                                std::string_view note);

  // The open itself: `name` relative to the directory descriptor dir_fd
  // (AT_FDCWD for a path), `full` the path it stands for.
  ErrorCode OpenNamed(int dir_fd, const std::string& name, const std::string& full, uint32_t mode,
                      OpenAction action, CreateMode create, uint32_t lock_wait_ms, bool never_follow);

  int fd_ = -1;
  bool owned_ = true;
  bool linked_ = false;  // the last path component was a symbolic link
  uint64_t size_at_open_ = UINT64_MAX;
  // What the open's own fstat saw and an open file never changes: its kind
  // and identity (known = false: ask the system).
  struct Opened {
    bool known = false;
    bool regular = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    // Owner, links and size as they were at the opening (FactsAtOpen).
    uint32_t owner = 0;
    uint64_t links = 0;
    uint64_t size = 0;
    int64_t changed = 0;  // the last change, seconds since the epoch
  } opened_;
  static Opened OpenedFrom(const struct ::stat& st, bool known);
  ErrorCode pending_ = 0;
  std::string path_;  // the path it was opened by ("standard input" for that), for FailedFilePath
};

// Whether standard input is a regular file read from its start (nothing of
// it consumed yet); *size is then its size.
bool StandardInputIsWholeFile(uint64_t* size);

ErrorCode DeleteFile(std::string_view path);
// Gives the existing file `existing` (named exactly as it was created) the
// second name `name`, in one step that fails when `name` exists: a hard link,
// or on a file system without them a rename that never replaces (the old name
// is then gone). Result 110 when `name`, in any letter case, exists; 3 when
// its directory does not exist; else the failure's number. Nothing is synced.
ErrorCode LinkFile(std::string_view existing, std::string_view name);
// Makes one directory; kShared gives 0777 less the umask, kPrivate 0700, an
// exact mode its bits with the x bit added wherever the r bit is set.
ErrorCode CreateDirectory(std::string_view path, CreateMode mode = CreateMode::kShared);
// Flushes a directory's entries (names created in it) to the disk.
ErrorCode SyncDirectory(std::string_view path);
// Whether the path names an existing regular file that may be executed.
bool IsExecutableFile(std::string_view path);
// Whether the path (components resolved without regard to letter case, links
// followed) names an existing directory. An absolute path found a directory
// once (here or while resolving it with its trailing "/") is not looked at
// again in this process, unless an open found it gone since.
bool IsDirectory(std::string_view path);
// Whether the last component of the path (a trailing "/" ignored) is a
// symbolic link, dangling or not: a mailbox directory planted as a link
// would lead new files out of the mail tree.
bool IsSymbolicLink(std::string_view path);

// ---------------------------------------------------------------- opening without following links

// What a listing gives: regular files, directories, or every name that is
// not a directory (files, links, FIFOs and the like; for ListNames and
// Directory::List only).
enum class FindKind { kFiles, kDirectories, kNotDirectories };


// An open directory. Everything made, opened, moved or removed through it is
// named relative to the directory as it was opened, so a directory swapped
// for a link after the open changes nothing: the files go where the
// descriptor leads. Nothing here follows a symbolic link in a last
// component: a link where a directory should be fails with 5.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory `path` (a trailing "/" ignored; the components
  // before the last resolved as ResolvePath does, the last used as given).
  // 3 when it does not exist, 5 when it is a link or no directory. With
  // follow_link a link in the last component is followed: for a directory
  // the configuration names, where a link is the administrator's choice.
  ErrorCode Open(std::string_view path, bool follow_link = false);
  // Opens the subdirectory `name` (one component) of `parent` the same way.
  ErrorCode OpenChild(const Directory& parent, std::string_view name);
  // Makes the subdirectory `name` (permissions as CreateDirectory gives
  // them); 110 when the name exists.
  ErrorCode MakeChild(std::string_view name, CreateMode mode) const;
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // The path it was opened as, ending in "/" (for messages and records).
  const std::string& path() const { return path_; }

  // The open directory itself.
  ErrorCode Facts(ObjectFacts* facts) const;
  // The name `name` in it, a link not followed; 2 when there is none.
  ErrorCode FactsOf(std::string_view name, ObjectFacts* facts) const;
  // Removes the name `name` (a file or a link, never what a link leads to).
  ErrorCode Remove(std::string_view name) const;
  // Gives the file `from` of this directory the name `to` in `target`, in
  // one step that never replaces a file of that name (110 then, `from`
  // stays); a file system that cannot gets a hard link and the removal of
  // `from`.
  ErrorCode MoveToNewName(std::string_view from, const Directory& target, std::string_view to) const;
  // Gives the file `from` of this directory the second name `to` in it, in
  // one step that fails (110) when `to` exists, also in another letter case
  // (looked up as ResolvePath does); a file system without hard links gets a
  // rename that never replaces (`from` is gone then).
  ErrorCode LinkToNewName(std::string_view from, std::string_view to) const;
  // Flushes the directory's entries to the disk.
  ErrorCode Sync() const;
  // Every name in it, hidden ones included, of the regular files or the
  // subdirectories (symbolic links are neither).
  ErrorCode List(FindKind kind, std::vector<std::string>* names) const;

 private:
  friend class File;
  int fd_ = -1;
  std::string path_;
};

// ---------------------------------------------------------------- private directories

// Makes a new directory that only this user may enter (mode 0700) below
// TMPDIR, or /tmp when TMPDIR is unset or empty, named prefix + six random
// characters; its path, ending in "/", goes to *path. On failure the OS/2
// error number, and *path is left empty.
ErrorCode CreatePrivateDirectory(std::string_view prefix, std::string* path);
// Removes a directory with everything in it, hidden names included; symbolic
// links inside are removed, never followed. The first failure is returned,
// but the removal goes on with the rest.
ErrorCode RemoveDirectoryTree(std::string_view path);

// A directory that only this account may change, named `name` (used
// exactly as given) inside the existing directory `parent`: made with mode
// 0700 when missing (with create; without, 2 when it is missing). One that
// is there already is taken only when it is a
// directory itself (never a symbolic link), owned by the effective user and
// not writable by group or others; otherwise the result is 5 and *why says
// what is wrong with it. Files inside such a directory cannot be planted or
// swapped by another local account. Its path, ending in "/", goes to *path.
ErrorCode OwnDirectory(std::string_view parent, std::string_view name, bool create, std::string* path,
                       std::string* why);

// ---------------------------------------------------------------- Maildir and dotlock support

// Gives the file `from` the name `to` in one step, never replacing a file
// that has that name (110 then, and `from` stays). Both names lie in one
// file system. A file system that cannot rename without replacing gets a
// hard link and the removal of `from` instead. The last component of each
// name is used exactly as given (no other letter case is looked for).
ErrorCode MoveToNewName(std::string_view from, std::string_view to);
// The seconds since the last change of the file or link `path` (0 for a
// change in the future); 2 or 3 when it does not exist.
ErrorCode SecondsSinceChange(std::string_view path, uint64_t* seconds);
// Whether the process `pid` of this host is running (false when there is
// none of that number).
bool ProcessAlive(uint32_t pid);
// This host's name; "localhost" when it has none.
std::string HostName();
// The system clock: seconds since 1970-01-01 UTC and the microseconds within.
void WallClock(uint64_t* seconds, uint32_t* microseconds);

// ---------------------------------------------------------------- directory search

// A directory search: the names (without path) of the regular files, or of
// the directories, whose name matches an OS/2 wildcard pattern, in the order
// the file system returns them. Names beginning with "." are hidden and never
// found. The directory part of the pattern is resolved case-insensitively. A
// plain name (no "*" or "?") with at most four letters is found without
// reading the directory: its letter-case variants are looked up, and those
// that exist come in byte order.
class DirectorySearch {
 public:
  // Starts a search (dropping any earlier one): 0 when at least one name
  // matches; 3 when the directory does not exist; else 2 for a plain name and
  // 18 for a pattern with "*" or "?".
  ErrorCode First(std::string_view pattern, FindKind kind);
  // The next name, false when there is none.
  bool Next(std::string* name);
  void Close();
  ~DirectorySearch();

 private:
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// ---------------------------------------------------------------- semaphores

// Named semaphores ("\SEM32\A\B", upper-cased) are files under the semaphore
// directory: POSTVANE_SEMDIR, else $XDG_RUNTIME_DIR/postvane, else
// /tmp/postvane-<uid>. A name component "." or "..", or a name not below
// "\SEM32\", fails with 87; a default directory that is not the user's own or
// that others may write to is refused with 5 (POSTVANE_SEMDIR is trusted).
// Create makes the directory and the name's subdirectories (mode 0700).

// A mutex semaphore shared between processes. A holder that dies releases it.
class MutexSemaphore {
 public:
  ~MutexSemaphore();
  ErrorCode Open(std::string_view name);     // 187 when it does not exist
  ErrorCode Create(std::string_view name);   // 285 when it exists
  // Waits at most timeout_ms for the mutex; 640 (ERROR_TIMEOUT) after that.
  ErrorCode Request(uint32_t timeout_ms);
  ErrorCode Release();
  ErrorCode Close();  // releases the mutex when this holds it

 private:
  int fd_ = -1;
};

// An event semaphore owned by another program, which waits on it.
class EventSemaphore {
 public:
  ~EventSemaphore();
  // Fails (187) when the semaphore does not exist, is not a FIFO, or its
  // owner is not running (nobody reads it).
  ErrorCode Open(std::string_view name);
  // Never blocks: a full FIFO counts as posted; an owner that went away makes
  // it fail, without SIGPIPE.
  ErrorCode Post();
  ErrorCode Close();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- programs

// Starts a program with the given argument words (argv[0] included) and waits
// for it; standard handles and environment are inherited. Result: 0 for exit
// code 0, 65536 + c for exit code c, -1 for an abnormal end (a signal), or the
// OS/2 error number of a start failure (2 no such file, 5 not executable, 193
// bad format). A path without "/" that names no file in the current
// directory is looked for along PATH. The child starts with no signal blocked
// and the default action for every signal.
int32_t RunProgram(std::string_view path, const std::vector<std::string>& argv);

// Runs a command line through /bin/sh -c and waits, with the statuses above.
int32_t RunShellCommand(std::string_view command);

// ---------------------------------------------------------------- process facts

// The value of an environment variable; empty when unset.
std::string GetEnvironment(const char* name);
// The boot drive as a drive number (1 = A:, 3 = C:).
uint32_t BootDriveNumber();
uint32_t ProcessId();
// Has the memory allocator grow the heap in large steps and keep what it was
// given, so that the buffers a run allocates and frees again cost no system
// call each time. Only address space is taken in advance: pages that are
// never touched take no memory. Called once, at the start of the process.
void KeepHeapGrown();
// Writes the bytes to standard output as they are.
void WriteStandardOutput(std::string_view bytes);
// Writes the bytes to standard error as they are; errors are ignored.
void WriteStandardError(std::string_view bytes);

// ---------------------------------------------------------------- clock

struct DateTime {
  int year = 0;        // four digits
  int month = 0;       // 1 to 12
  int day = 0;         // 1 to 31
  int hours = 0;       // 0 to 23
  int minutes = 0;
  int seconds = 0;
  int weekday = 0;     // 0 = Sunday
  int utc_offset_minutes = 0;  // east of UTC is positive
};

// The local date and time now.
DateTime LocalDateTime();
// Milliseconds of a monotonic clock, cut to 32 bits.
uint32_t MillisecondCounter();
// Seconds of the system clock, cut to 32 bits.
uint32_t SecondsCounter();
void Sleep(uint32_t milliseconds);

// ---------------------------------------------------------------- error texts

// The system's text for an error number, ending in CR LF; false for a number
// the platform has no text for.
bool SystemMessage(ErrorCode code, std::string* text);

// The system's own words for the failure behind an error number, one line
// without line end ("Permission denied", "No space left on device"): the
// text of the latest system error that was turned into this number, so an
// I/O error reads as such although its number is the one for "access
// denied" (and 110, "open failed", reads as the reason the open failed);
// for a number no failure produced yet, the text SystemMessage
// gives; "error <n>" for a number without text.
std::string FailureText(ErrorCode code);

// The path of the file whose operation failed last with this number (a
// File records it with every failure); empty when the latest failure a File
// recorded had another number, or no File failed yet.
std::string FailedFilePath(ErrorCode code);

// ---------------------------------------------------------------- traps and signals

// What the platform tells about a trap or a termination signal, in OS/2 terms.
struct TrapReport {
  uint32_t exception = 0;       // 0xC0010003 for a signal, else the exception number
  uint32_t signal_number = 0;   // for a signal: 1 Ctrl+C, 3 kill, 4 Ctrl+Break
  uint64_t address = 0;         // the instruction pointer of a trap
  bool has_access = false;      // access violation details known
  uint32_t access_code = 0;     // 1 write, 0 read
  uint64_t access_address = 0;  // the address accessed
  // The module that holds the instruction pointer, when it is known: its
  // file name without directory (NUL-terminated, cut to fit), the object
  // number (1, the code) and the offset of the address from the module's base.
  bool has_module = false;
  char module_name[80] = {};
  uint32_t module_object = 0;
  uint64_t module_offset = 0;
};

// Called from the signal handler: must use async-signal-safe code only.
using TrapCallback = void (*)(const TrapReport& report);

// Installs the handler on SIGSEGV, SIGBUS, SIGILL, SIGFPE (traps) and SIGINT,
// SIGTERM, SIGQUIT, SIGHUP (signals). The callback runs, then the default
// action is restored and the signal raised again, so the process ends as it
// would have. SIGXFSZ is ignored: a write past the file-size limit fails
// with 112 instead of ending the process.
void InstallTrapHandler(TrapCallback callback);

// Blocks the termination signals until the returned guard is released, so
// that a step which must not be cut in half (an append to a mailbox) finishes
// before a signal takes effect. Traps are not blocked.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  bool active_ = false;
  uint64_t saved_[16];
};

// Temporary files (working copies, body-only copies, captures of standard
// input, report files) that a termination signal removes before the process
// ends, since nobody else ever would. A name is remembered until DeleteFile
// removes that file or KeepOnTermination forgets it; traps remove nothing.
// False when the name cannot be remembered (too long, or 32 names are
// remembered already): that file is then left behind by a signal.
bool RemoveOnTermination(std::string_view path);
void KeepOnTermination(std::string_view path);

// ---------------------------------------------------------------- one client on the standard handles

// For a program that serves one client over its standard input and output
// (a socket or a pair of pipes that a starter such as inetd or a socket unit
// hands over). Meant for a single-threaded program.

// OS/2's ERROR_INTERRUPT: a wait was cut short by a termination signal.
inline constexpr ErrorCode kInterrupted = 95;

// Moves the client's two descriptors aside (close-on-exec, so no program the
// run starts inherits them) and puts /dev/null on standard input and
// standard error's file on standard output: console text and the output of
// programs then never enter the conversation, and no program can read the
// client's bytes (standard error, too, goes to /dev/null when it is the
// client's connection, as inetd may hand it over). SIGPIPE is ignored from
// then on, so a write to a client
// that went away fails instead of ending the process. Called once.
ErrorCode TakeOverClient();
// Reads what the client sent, up to size bytes, waiting at most timeout_ms
// for the first of them: 0 with *got > 0 for bytes; 0 with *got = 0 when the
// client closed (or reset) its end; 640 when nothing came in time; 95 when a
// termination signal deferred by DeferTermination arrived during the wait
// (no byte is lost: the next call reads on).
ErrorCode ReadFromClient(void* buffer, size_t size, uint32_t timeout_ms, size_t* got);
// Writes all the bytes to the client: 0, or the failure (the client is gone).
ErrorCode WriteToClient(std::string_view bytes);
// From now on SIGTERM ends nothing by itself: it is noted (ReadFromClient
// returns 95 when it comes during a wait, TerminationRequested tells it),
// and the caller ends when its work allows. A SIGTERM that arrives while
// the program works is held until the next wait for the client. The other
// termination signals still end the process as before.
void DeferTermination();
bool TerminationRequested();

// The identity and state of a file, for telling whether it changed since it
// was read: device, inode, size and time of the last change (nanoseconds).
// Links are followed. 2 or 3 when it does not exist.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
ErrorCode StampOfFile(std::string_view path, FileStamp* stamp);
// The same for a path ResolvePath gave: that path as it is, one look.
ErrorCode StampOfResolvedFile(const std::string& native_path, FileStamp* stamp);

// ---------------------------------------------------------------- the run's lock

// A run holds a lock file of its own for as long as it lives: created
// exclusively (mode 0600), write-locked with an open file description lock
// (which the kernel lets go however the process ends, SIGKILL included) and
// kept open. Every temporary file (made exclusively with CreateMode::kPrivate)
// is listed in it as a line "T " + path before it is made ("F " + path
// follows when it could not be made), so that a sweep can tell the
// temporaries of a run that is gone (its lock file is not locked) from
// those of a live one. A file kept on purpose (KeepOnTermination) that still
// exists when the run ends by a fatal error, a trap or a termination signal
// is listed "K " + path; a run killed outright lists nothing more.
//
// HoldRunLock names the file; it is made and locked only when the run first
// makes a temporary file, so a run that makes none writes nothing for it. When it cannot be made (it exists,
// its directory does not) the run goes on without one. 87 when a lock was
// asked for already.
ErrorCode HoldRunLock(std::string_view path);
// Adds the line "R " + text to the lock file (a line end in text refuses it).
void NoteInRunLock(std::string_view text);
// A message held in memory (bytes, size) that a termination signal or a trap
// puts on the disk as a kept file instead of losing it with the process:
// made exclusively under `path` (mode 0600, no link followed; a name that
// exists already is left alone and nothing is written), written, synced with
// its directory, and listed "T" and "K" in the run's lock file, after the
// line "R " + note when note is not empty. The bytes must stay where they are
// until ForgetHeldOnTermination. One message at a time: a later call
// replaces the earlier one.
void WriteOutOnTermination(std::string_view path, const char* bytes, size_t size, std::string_view note);
void ForgetHeldOnTermination();
// The same for a message that is the regular file standard input is: its
// first `size` bytes are copied into the kept file.
void WriteOutStandardInputOnTermination(std::string_view path, uint64_t size, std::string_view note);
// The same for a message already whole in a file of its own that `file`
// holds open: a file without a name (OpenUnnamed; `hidden` empty), or the
// file named `hidden` (a full path): the file is synced and given the name
// `path` with a hard link (the hidden name then removed), never replacing a
// file of that name, and the directory synced; nothing is copied. `file`
// must stay open until ForgetHeldOnTermination.
void NameOnTermination(const File& file, std::string_view hidden, std::string_view path, std::string_view note);
// Ends the hold: lists the kept files; removes the lock file unless it lists
// any (it stays, unlocked, as the record of what was kept); closes it.
void ReleaseRunLock();

// Every name in a directory, hidden ones included, of the regular files or
// the subdirectories (symbolic links are neither), in the order the file
// system gives; 3 when the directory does not exist.
ErrorCode ListNames(std::string_view directory, FindKind kind, std::vector<std::string>* names);
// The size and the age in seconds (from its last change to now, 0 for a
// change in the future) of a regular file, not following a symbolic link;
// 2 when there is none.
ErrorCode FileAge(std::string_view path, uint64_t* size, uint64_t* age_seconds);

// Async-signal-safe helpers for the trap callback.
// Appends bytes to a file opened for writing without creating it first;
// creates it when missing. Returns false when nothing could be written.
bool SignalSafeAppend(const char* path, const char* bytes, size_t size);
// The local date and time from the clock and the zone offset taken at start-up.
DateTime SignalSafeLocalDateTime();

}  // namespace pv::os
