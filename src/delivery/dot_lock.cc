#include "delivery/dot_lock.h"

#include <algorithm>

#include "frame/fatal.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr uint32_t kPollMs = 10;
// How long a lock may keep the second name of a taker that makes it by a
// hard link.
constexpr uint64_t kLinkingSeconds = 10;
// "<pid>:<host name>\n" and no more than a host name can be.
constexpr size_t kLockTextLimit = 320;

enum class Try { kTaken, kHeld, kGone, kImpossible };

// The k of the hidden names locks are written under.
uint32_t next_lock_number = 0;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process id of a lock's text "<pid>:<host>\n" when the host is this
// one; 0 for a lock of another host or one without a process id.
uint32_t LocalOwner(std::string_view text) {
  if (text.empty() || text.back() != '\n') return 0;
  text.remove_suffix(1);
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 10) return 0;
  uint64_t pid = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid == 0 || pid > UINT32_MAX || text.substr(colon + 1) != os::HostName()) return 0;
  return static_cast<uint32_t>(pid);
}

}  // namespace

std::string DotLockText() { return std::to_string(os::ProcessId()) + ":" + os::HostName() + "\n"; }

LockState LookAtDotLock(const os::Directory& directory, const std::string& name, uint32_t owner,
                        std::string* why, os::ObjectFacts* seen) {
  why->clear();
  os::ObjectFacts facts;
  // No links: being removed by its taker this moment.
  if (directory.FactsOf(name, &facts) != os::kNoError || facts.links == 0) return LockState::kGone;
  // Mail readers that take their lock by a hard link give it a second name
  // for a moment: a young lock of two names is waited for, not ignored.
  if (facts.kind == os::ObjectKind::kRegular && facts.links == 2 && facts.age_seconds < kLinkingSeconds) {
    std::string owner_why;
    os::ObjectFacts single = facts;
    single.links = 1;
    if (os::IsTrustedFile(single, owner, &owner_why)) return LockState::kLive;
  }
  // Looked at before the open, so that a FIFO is never opened at all.
  if (!os::IsTrustedFile(facts, owner, why)) return LockState::kNotBelieved;
  os::File file;
  const os::ErrorCode e = file.OpenAt(directory, name, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                                      os::OpenAction::kOpenExisting);
  if (e == os::kOpenFailed || e == os::kFileNotFound) return LockState::kGone;
  if (e != os::kNoError || file.Facts(&facts) != os::kNoError) {
    *why = "not a regular file";
    return LockState::kNotBelieved;
  }
  if (facts.links == 0) return LockState::kGone;  // removed by its taker since
  if (!os::IsTrustedFile(facts, owner, why)) return LockState::kNotBelieved;
  *seen = facts;
  char text[kLockTextLimit];
  size_t count = 0;
  file.Read(text, sizeof text, &count);
  const uint32_t pid = LocalOwner(std::string_view(text, count));
  if (pid != 0 && !os::ProcessAlive(pid)) return LockState::kDead;
  return facts.age_seconds >= kStaleDotLockSeconds ? LockState::kStale : LockState::kLive;
}

bool RemoveDotLockSeen(const os::Directory& directory, const std::string& name, const os::ObjectFacts& seen) {
  // Only the file that was looked at: a lock made anew since stays.
  os::ObjectFacts now;
  if (directory.FactsOf(name, &now) != os::kNoError || now.device != seen.device || now.inode != seen.inode) {
    return false;
  }
  return directory.Remove(name) == os::kNoError;
}

bool DotLock::Take(Run& run, const std::string& mailbox, const DeliveryRetry& retry) {
  Release();
  const std::string path = mailbox + ".lock";
  const std::string name = NameOf(path);
  // The mailbox's directory, as the path leads to it; the lock is made and
  // looked at through it.
  if (directory_.Open(ParentOf(path), true) != os::kNoError) return false;
  os::ObjectFacts box;
  const uint32_t owner = directory_.FactsOf(NameOf(mailbox), &box) == os::kNoError ? box.owner : os::EffectiveUser();
  // The lock appears with its text in one step: written into a file without
  // a name first, then linked to the lock's name in a step that never
  // replaces; where the file system makes no such file, written under a
  // hidden name of this run and moved to the lock's name the same way. A
  // writer killed at any moment leaves a whole lock or none (and perhaps the
  // hidden file, which the run's lock lists for a sweep).
  const std::string hidden = ".pv-" + run.run_id + "-L" + std::to_string(++next_lock_number) + ".tmp";
  os::File unnamed;  // the lock without a name, open until it has one
  bool without_name = false;
  // The hidden file open in `file` gets the lock's text and is closed;
  // false (and no file) when that fails.
  auto finish_hidden = [&](os::File& file) {
    os::RemoveOnTermination(directory_.path() + hidden);
    file.Write(DotLockText());
    if (file.Close() != os::kNoError || file.TakeError() != os::kNoError) {
      directory_.Remove(hidden);
      return false;
    }
    return true;
  };
  auto write_hidden = [&]() {
    os::SignalBlock block;
    os::File file;
    return file.OpenAt(directory_, hidden, os::kAccessWriteOnly | os::kShareDenyNone, os::OpenAction::kCreateNew,
                       os::CreateMode::kPrivate) == os::kNoError &&
           finish_hidden(file);
  };
  {
    os::SignalBlock block;
    bool written = unnamed.OpenUnnamed(directory_, hidden, os::CreateMode::kPrivate, &without_name) == os::kNoError;
    if (written && without_name) {
      unnamed.Write(DotLockText());
      written = unnamed.TakeError() == os::kNoError;
      if (!written) unnamed.Close();
    } else if (written) {
      written = finish_hidden(unnamed);
    }
    if (!written) {
      // A directory that lets this process make no file: no dotlock.
      directory_.Close();
      return false;
    }
  }
  auto attempt = [&]() {
    // A termination signal between the move and the note that removes the
    // lock would leave the lock behind: it waits until both are done.
    os::SignalBlock block;
    // The lock's name is the mailbox's own, as found, with ".lock": used as it
    // is, so that taking the lock never searches the directory.
    os::ErrorCode e = without_name ? unnamed.NameIn(directory_, name, false)
                                   : directory_.MoveToNewName(hidden, directory_, name);
    if (without_name && e != os::kNoError && e != os::kOpenFailed && write_hidden()) {
      // No link to a file without a name here (no /proc): the hidden file.
      unnamed.Close();
      without_name = false;
      e = directory_.MoveToNewName(hidden, directory_, name);
    }
    if (e == os::kNoError) {
      os::RemoveOnTermination(path);
      if (without_name) {
        unnamed.Close();
      } else {
        directory_.Remove(hidden);  // gone with the move: only forgotten
      }
      return Try::kTaken;
    }
    if (e != os::kOpenFailed) return Try::kImpossible;  // only "it exists" is worth waiting for
    std::string why;
    os::ObjectFacts seen;
    switch (LookAtDotLock(directory_, name, owner, &why, &seen)) {
      case LockState::kGone:
      case LockState::kLive: return Try::kHeld;
      case LockState::kNotBelieved:
        // Anyone may have put it there: it is no lock of a writer, and the
        // mailbox's own lock keeps the writers apart.
        run.log.Write("Ignored " + path + " (" + why + ")");
        return Try::kImpossible;
      case LockState::kDead:
      case LockState::kStale:
        // Taken over at once: tried again without a wait.
        RemoveDotLockSeen(directory_, name, seen);
        return Try::kGone;
    }
    return Try::kHeld;
  };
  for (int attempt_number = 0; attempt_number < retry.attempts; ++attempt_number) {
    const uint32_t window = retry.wait_ms + run.random.Below(std::max<uint32_t>(retry.random_ms, 1));
    const uint32_t start = os::MillisecondCounter();
    for (;;) {
      Try result = attempt();
      if (result == Try::kGone) result = attempt();
      if (result == Try::kTaken) {
        path_ = path;
        return true;
      }
      if (result == Try::kImpossible) {
        if (!without_name) directory_.Remove(hidden);
        directory_.Close();
        return false;
      }
      const uint32_t elapsed = os::MillisecondCounter() - start;
      if (elapsed >= window) break;
      os::Sleep(std::min(kPollMs, window - elapsed));
    }
  }
  if (!without_name) directory_.Remove(hidden);
  unnamed.Close();
  directory_.Close();
  CheckFileError("Cannot open file (7) " + path, os::kSharingViolation);
  return false;
}

void DotLock::Release() {
  if (path_.empty()) return;
  directory_.Remove(NameOf(path_));
  directory_.Close();
  path_.clear();
}

}  // namespace pv
