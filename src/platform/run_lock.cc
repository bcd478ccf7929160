// The run's lock file and the record of its temporary files in it.
//
// One descriptor, opened once and written with single write calls, so that
// the signal handler can add its lines with async-signal-safe code only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace {

int g_lock_fd = -1;
char g_lock_path[4096];
bool g_lock_wanted = false;  // HoldRunLock was called; the file is made on first need

// The temporary files kept on purpose; filled the way the temporary slots of
// trap.cc are (whole names only for the handler).
constexpr size_t kKeptSlots = 8;
constexpr size_t kKeptPathSize = 1024;
PV_SELDOM_WRITTEN char g_kept[kKeptSlots][kKeptPathSize];
volatile sig_atomic_t g_kept_used[kKeptSlots];

// Makes and locks the lock file the first time the run needs it; a failure
// is not retried (the run goes on without a lock).
void EnsureLock() {
  if (!g_lock_wanted || g_lock_fd >= 0) return;
  g_lock_wanted = false;
  int fd = open(g_lock_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_APPEND, 0600);
  if (fd < 0) return;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    unlink(g_lock_path);
    close(fd);
    return;
  }
  g_lock_fd = fd;
}

// For the signal handler too: writes only to a lock that is held already.
void WriteLine(char kind, const char* path, size_t length) {
  if (g_lock_fd < 0) return;
  char line[kKeptPathSize + 4];
  if (length + 3 > sizeof(line)) return;
  line[0] = kind;
  line[1] = ' ';
  memcpy(line + 2, path, length);
  line[length + 2] = '\n';
  ssize_t n;
  do {
    n = write(g_lock_fd, line, length + 3);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

ErrorCode HoldRunLock(std::string_view path) {
  if (g_lock_fd >= 0 || g_lock_wanted || path.empty() || path.size() >= sizeof(g_lock_path)) {
    return kInvalidParameter;
  }
  memcpy(g_lock_path, path.data(), path.size());
  g_lock_path[path.size()] = '\0';
  g_lock_wanted = true;
  return kNoError;
}

void NoteInRunLock(std::string_view line) {
  EnsureLock();
  if (g_lock_fd < 0 || line.find('\n') != std::string_view::npos) return;
  std::string text = "R ";
  text.append(line);
  text += '\n';
  ssize_t n;
  do {
    n = write(g_lock_fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

namespace {

// The message of WriteOutOnTermination. The handler reads it only while
// g_held_armed is set, which is cleared before anything changes.
PV_SELDOM_WRITTEN char g_held_path[kKeptPathSize];
PV_SELDOM_WRITTEN char g_held_directory[kKeptPathSize];
PV_SELDOM_WRITTEN char g_held_note[kKeptPathSize];
const char* g_held_bytes = nullptr;
size_t g_held_size = 0;
bool g_held_from_input = false;  // the bytes are standard input's file, not g_held_bytes
// NameOnTermination: the open file that is the message (-1: none), and its
// hidden name (empty: it has none).
int g_held_fd = -1;
PV_SELDOM_WRITTEN char g_held_hidden[kKeptPathSize];
volatile sig_atomic_t g_held_armed = 0;

}  // namespace

void WriteOutOnTermination(std::string_view path, const char* bytes, size_t size, std::string_view note) {
  g_held_armed = 0;
  if (path.empty() || path.size() >= kKeptPathSize || note.size() >= kKeptPathSize ||
      note.find('\n') != std::string_view::npos) {
    return;
  }
  memcpy(g_held_path, path.data(), path.size());
  g_held_path[path.size()] = '\0';
  const size_t slash = path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view(".")
                                     : slash == 0                    ? std::string_view("/")
                                                                     : path.substr(0, slash);
  memcpy(g_held_directory, directory.data(), directory.size());
  g_held_directory[directory.size()] = '\0';
  memcpy(g_held_note, note.data(), note.size());
  g_held_note[note.size()] = '\0';
  g_held_bytes = bytes;
  g_held_size = size;
  g_held_from_input = false;
  g_held_fd = -1;
  g_held_hidden[0] = '\0';
  g_held_armed = 1;
}

void NameOnTermination(const File& file, std::string_view hidden, std::string_view path, std::string_view note) {
  WriteOutOnTermination(path, nullptr, 0, note);
  if (!g_held_armed) return;
  g_held_armed = 0;
  if (file.fd_ < 0 || hidden.size() >= kKeptPathSize) return;
  memcpy(g_held_hidden, hidden.data(), hidden.size());
  g_held_hidden[hidden.size()] = '\0';
  g_held_fd = file.fd_;
  g_held_armed = 1;
}

void ForgetHeldOnTermination() { g_held_armed = 0; }

void WriteOutStandardInputOnTermination(std::string_view path, uint64_t size, std::string_view note) {
  WriteOutOnTermination(path, nullptr, 0, note);
  if (!g_held_armed) return;
  g_held_armed = 0;
  g_held_from_input = true;
  g_held_size = static_cast<size_t>(size);
  g_held_armed = 1;
}

void ReleaseRunLock() {
  g_lock_wanted = false;
  if (g_lock_fd < 0) return;
  const bool kept = internal::ListKeptFiles();
  if (!kept) unlink(g_lock_path);
  close(g_lock_fd);
  g_lock_fd = -1;
}

namespace internal {

void RecordTemporaryFile(const std::string& native) {
  EnsureLock();
  WriteLine('T', native.c_str(), native.size());
}

void RecordForeignFile(const std::string& native) { WriteLine('F', native.c_str(), native.size()); }

void KeepTemporaryFile(const std::string& native) {
  if (native.size() >= kKeptPathSize) return;
  for (size_t i = 0; i < kKeptSlots; ++i) {
    if (g_kept_used[i]) continue;
    memcpy(g_kept[i], native.c_str(), native.size() + 1);
    g_kept_used[i] = 1;
    return;
  }
}

void ForgetKeptFile(const std::string& native) {
  for (size_t i = 0; i < kKeptSlots; ++i) {
    if (g_kept_used[i] && native == g_kept[i]) g_kept_used[i] = 0;
  }
}

// Flushes a kept file and the directory that names it to the disk: what a
// run keeps on purpose may be the only copy of a message.
// Async-signal-safe.
void SyncKeptFile(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
  char directory[sizeof g_kept[0]];
  const size_t length = strlen(path);
  size_t slash = length;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  if (slash == 0 || slash >= sizeof directory) return;
  memcpy(directory, path, slash);
  directory[slash] = '\0';
  do {
    fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool ListKeptFiles(bool sync) {
  bool any = false;
  for (size_t i = 0; i < kKeptSlots; ++i) {
    if (!g_kept_used[i] || access(g_kept[i], F_OK) != 0) continue;
    if (sync) SyncKeptFile(g_kept[i]);
    WriteLine('K', g_kept[i], strlen(g_kept[i]));
    g_kept_used[i] = 0;
    any = true;
  }
  // The record of what was kept lasts as well.
  if (sync && any && g_lock_fd >= 0) fsync(g_lock_fd);
  return any;
}

bool WriteOutHeldBytes();

void WriteOutHeldMessage() {
  if (!g_held_armed) return;
  g_held_armed = 0;
  EnsureLock();
  const size_t length = strlen(g_held_path);
  if (g_held_note[0] != '\0') WriteLine('R', g_held_note, strlen(g_held_note));
  WriteLine('T', g_held_path, length);
  if (g_held_fd >= 0) {
    // Whole in its own file already: synced, then named.
    if (fsync(g_held_fd) != 0) return;
    int linked;
    if (g_held_hidden[0] == '\0') {
      char source[32];
      internal::DescriptorPath(g_held_fd, source);
      linked = linkat(AT_FDCWD, source, AT_FDCWD, g_held_path, AT_SYMLINK_FOLLOW);
    } else {
      linked = link(g_held_hidden, g_held_path);
      if (linked == 0) unlink(g_held_hidden);
    }
    if (linked != 0) return;
  } else if (!WriteOutHeldBytes()) {
    return;
  }
  int directory = open(g_held_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  // Listed "K" with the other kept files, which also keeps the lock file.
  for (size_t i = 0; i < kKeptSlots; ++i) {
    if (g_kept_used[i]) continue;
    memcpy(g_kept[i], g_held_path, length + 1);
    g_kept_used[i] = 1;
    return;
  }
}

// The held bytes (or standard input's file) into a new file of the held
// name, synced; false (and no file) when that could not be done whole.
bool WriteOutHeldBytes() {
  int fd;
  do {
    fd = open(g_held_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t done = 0;
  bool whole = true;
  off_t from = 0;
  while (done < g_held_size) {
    // Standard input's file is copied by offset: its own position stays.
    ssize_t n = g_held_from_input ? sendfile(fd, 0, &from, g_held_size - done)
                                  : write(fd, g_held_bytes + done, g_held_size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (whole && fsync(fd) != 0) whole = false;
  close(fd);
  if (!whole) unlink(g_held_path);  // a piece of the message is nobody's message
  return whole;
}

void EndRunLockOnTermination() {
  if (g_lock_fd < 0) return;
  if (!ListKeptFiles(true)) unlink(g_lock_path);
}

}  // namespace internal

}  // namespace pv::os
