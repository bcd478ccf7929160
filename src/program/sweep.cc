#include "program/sweep.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery_journal.h"
#include "delivery/dot_lock.h"
#include "delivery/healing_append.h"
#include "frame/text.h"
#include "platform/os.h"
#include "routing/rule_file.h"

namespace pv {

namespace {

constexpr std::string_view kHiddenPrefix = ".pv-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTailSuffix = ".pv-tail";
// A lock file lists a handful of names; more than this is not one of ours.
constexpr size_t kLockFileLimit = 1 << 20;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The run id at the start of a name after ".pv-": decimal digits, "-", eight
// hexadecimal digits; its length, 0 when there is none.
size_t RunIdLength(std::string_view rest) {
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || n >= rest.size() || rest[n] != '-') return 0;
  ++n;
  for (int i = 0; i < 8; ++i, ++n) {
    if (n >= rest.size()) return 0;
    const char c = rest[n];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return n;
}

// The run id of a hidden temporary file ".pv-<id>-...", empty for any other name.
std::string TemporaryRunId(std::string_view name) {
  if (!StartsWith(name, kHiddenPrefix)) return {};
  std::string_view rest = name.substr(kHiddenPrefix.size());
  const size_t n = RunIdLength(rest);
  if (n == 0 || n >= rest.size() || rest[n] != '-') return {};
  return std::string(rest.substr(0, n));
}

// The run id of a lock file ".pv-<id>.lock", empty for any other name.
std::string LockRunId(std::string_view name) {
  if (!StartsWith(name, kHiddenPrefix)) return {};
  std::string_view rest = name.substr(kHiddenPrefix.size());
  const size_t n = RunIdLength(rest);
  if (n == 0 || rest.substr(n) != kLockSuffix) return {};
  return std::string(rest.substr(0, n));
}

std::string ReadAll(os::File& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer, sizeof buffer, &got) != 0 || got == 0) break;
    bytes.append(buffer, got);
    if (bytes.size() > kLockFileLimit) break;
  }
  return bytes;
}

std::string AgeText(uint64_t seconds) {
  const uint64_t minutes = seconds / 60 % 60;
  std::string text(Int64ToStr(static_cast<int64_t>(seconds / 3600)).view());
  text += ':';
  text += PadLeft(IntToStr(static_cast<int32_t>(minutes)).view(), 2, '0').view();
  text += ':';
  text += PadLeft(IntToStr(static_cast<int32_t>(seconds % 60)).view(), 2, '0').view();
  return text;
}

// The value of the "To:" field of a message's header, continuation lines
// joined, cut at 255 characters; empty when there is none.
std::string HeaderRecipients(const std::string& path) {
  os::File file;
  if (file.Open(path, os::kAccessReadOnly | os::kShareDenyNone, os::OpenAction::kOpenExisting) != 0) {
    return {};
  }
  std::string head(64 << 10, '\0');
  size_t got = 0;
  file.Read(head.data(), head.size(), &got);
  file.Close();
  head.resize(got);
  std::string value;
  bool in_field = false;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (in_field && (line[0] == ' ' || line[0] == '\t')) {
      value += ' ';
      value.append(TrimView(line));
    } else {
      in_field = UpperCase(line.substr(0, 3)) == "TO:";
      if (in_field) value = std::string(TrimView(std::string_view(line).substr(3)));
    }
  }
  if (value.size() > Str::kCapacity) value.resize(Str::kCapacity);
  return value;
}

class Sweeper {
 public:
  explicit Sweeper(Run& run) : run_(run), spool_(os::ResolvePath(run.settings.spooldir)) {
    AddBackslash(spool_);
  }

  void Go() {
    ReadRunLocks();
    for (const std::string& directory : Directories()) SweepDirectory(directory);
    SweepDeadRuns();
    SweepJournal();
    os::WriteStandardOutput(out_);
  }

 private:
  struct DeadRun {
    std::string lock_path;
    std::set<std::string> temporaries;     // "T" lines less the "F" lines
    std::vector<std::string> kept;         // "K" lines
    std::string recipients;                // "R" lines
  };

  void Say(std::string_view what, std::string_view path) {
    out_.append(what);
    out_.append(path);
    out_.append("\r\n");
  }

  bool OldEnough(const std::string& path, uint64_t limit = kSweepAge) {
    uint64_t size = 0, age = 0;
    return os::FileAge(path, &size, &age) == 0 && age >= limit;
  }

  void ReadRunLocks() {
    std::vector<std::string> names;
    os::Directory spool;
    if (spool.Open(spool_, true) != 0 || spool.List(os::FindKind::kFiles, &names) != 0) return;
    for (const std::string& name : names) {
      const std::string id = LockRunId(name);
      if (id.empty()) continue;
      const std::string path = spool_ + name;
      // Only a lock file a run of this account (or root's) made says which
      // files are whose.
      os::ObjectFacts facts;
      std::string why;
      if (spool.FactsOf(name, &facts) != 0) continue;
      if (!os::IsTrustedFile(facts, os::EffectiveUser(), &why)) {
        Say("Ignored ", path + " (" + why + ")");
        continue;
      }
      os::File lock;
      const os::ErrorCode held =
          lock.OpenAt(spool, name, os::kAccessReadWrite | os::kShareDenyReadWrite | os::kRegularOnly,
                      os::OpenAction::kOpenExisting, os::CreateMode::kPrivate);
      std::string listing;
      if (held == os::kNoError) {
        if (lock.Facts(&facts) != 0 || !os::IsTrustedFile(facts, os::EffectiveUser(), &why)) continue;
        listing = ReadAll(lock);
      } else {
        // Locked: a live run, or a lock file being made this moment.
        live_ids_.insert(id);
        os::File reader;
        if (reader.OpenAt(spool, name, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                          os::OpenAction::kOpenExisting) == 0 &&
            reader.Facts(&facts) == 0 && os::IsTrustedFile(facts, os::EffectiveUser(), &why)) {
          listing = ReadAll(reader);
        }
      }
      DeadRun dead;
      dead.lock_path = path;
      for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) break;  // a line cut short by the end of its writer
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (line.size() < 3 || line[1] != ' ') continue;
        const std::string value = line.substr(2);
        if (line[0] == 'K') kept_files_.insert(value);
        if (held != os::kNoError) {
          if (line[0] == 'T' || line[0] == 'K') live_files_.insert(value);
        } else if (line[0] == 'T') {
          dead.temporaries.insert(value);
        } else if (line[0] == 'F') {
          dead.temporaries.erase(value);
        } else if (line[0] == 'K') {
          dead.kept.push_back(value);
        } else if (line[0] == 'R') {
          if (!dead.recipients.empty()) dead.recipients += ", ";
          dead.recipients += value;
        }
      }
      if (held == os::kNoError) {
        dead_ids_.insert(id);
        dead_.push_back(std::move(dead));
      }
    }
  }

  // SPOOLDIR, its BAD directory, MAILDIR and the directories in it, and the
  // spool directories of the routing file, each once.
  std::vector<std::string> Directories() {
    std::vector<std::string> list = {spool_, spool_ + "BAD/"};
    std::string maildir = os::ResolvePath(run_.settings.maildir);
    AddBackslash(maildir);
    configured_.insert(maildir);
    list.push_back(maildir);
    std::vector<std::string> boxes;
    if (os::ListNames(maildir, os::FindKind::kDirectories, &boxes) == 0) {
      for (const std::string& box : boxes) {
        list.push_back(maildir + box + "/");
        // A Maildir: its tmp/ and those of its folders.
        std::vector<std::string> inside;
        if (os::ListNames(maildir + box + "/", os::FindKind::kDirectories, &inside) != 0) continue;
        for (const std::string& sub : inside) {
          if (sub == "tmp") list.push_back(maildir + box + "/tmp/");
          if (sub.size() > 1 && sub[0] == '.') list.push_back(maildir + box + "/" + sub + "/tmp/");
        }
      }
    }
    for (const std::string& target : SpoolTargets()) list.push_back(target);
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& directory : list) {
      if (seen.insert(directory).second) unique.push_back(directory);
    }
    return unique;
  }

  // The TARGET values of the spool actions (SPOOL to SPOOL4, WSPOOL) in the
  // whole routing file, whatever block they are in.
  std::vector<std::string> SpoolTargets() {
    std::vector<std::string> targets;
    RuleFileReader reader(RoutingFileName(run_.settings));
    int keyword = 0;
    Str keyword_text, value;
    int action = kActionNone;
    while (reader.Next(keyword, keyword_text, value)) {
      if (keyword == kKeywordAction) action = LookupAction(UpperCase(value.view()));
      if (keyword != kKeywordTarget) continue;
      const bool spool = action == kActionSpool || action == kActionSpool1 || action == kActionSpool2 ||
                         action == kActionSpool3 || action == kActionSpool4 || action == kActionWSpool;
      if (!spool) continue;
      std::string directory = os::ResolvePath(os::NativePath(value.view()));
      AddBackslash(directory);
      configured_.insert(directory);
      targets.push_back(directory);
    }
    return targets;
  }

  void SweepDirectory(const std::string& directory) {
    std::vector<std::string> names;
    // Listed and cleaned through one descriptor: names are removed where
    // they were found, never through a link swapped in meanwhile. The
    // directories the configuration names may be links.
    os::Directory opened;
    const bool configured = directory == spool_ || configured_.count(directory) != 0;
    // Links and the like too: a record or a lock planted as one is named.
    if (opened.Open(directory, configured) != 0 || opened.List(os::FindKind::kNotDirectories, &names) != 0) {
      return;
    }
    for (const std::string& name : names) {
      const std::string path = directory + name;
      const std::string id = TemporaryRunId(name);
      if (!id.empty()) {
        if (live_ids_.count(id) != 0) continue;
        const uint64_t limit = dead_ids_.count(id) != 0 ? kSweepAge : kSweepAgeWithoutLock;
        os::ObjectFacts facts;
        if (opened.FactsOf(name, &facts) == 0 && facts.kind == os::ObjectKind::kRegular &&
            facts.age_seconds >= limit && opened.Remove(name) == 0) {
          Say("Removed ", path);
        }
        continue;
      }
      if (name[0] != '.' && EndsWith(name, kLockSuffix) && name.size() > kLockSuffix.size()) {
        SweepDotLock(opened, name, path);
        continue;
      }
      if (name.size() > 1 + kTailSuffix.size() && name[0] == '.' && EndsWith(name, kTailSuffix)) {
        const std::string file = directory + name.substr(1, name.size() - 1 - kTailSuffix.size());
        if (HealSingleFile(file, path)) Say("Cut back ", file);
      }
    }
  }

  // A dotlock whose taker, a process of this host, is gone goes at once.
  void SweepDotLock(const os::Directory& directory, const std::string& name, const std::string& path) {
    os::ObjectFacts box;
    const std::string mailbox = name.substr(0, name.size() - kLockSuffix.size());
    const uint32_t owner = directory.FactsOf(mailbox, &box) == 0 ? box.owner : os::EffectiveUser();
    std::string why;
    os::ObjectFacts seen;
    const LockState state = LookAtDotLock(directory, name, owner, &why, &seen);
    if (state == LockState::kNotBelieved) Say("Ignored ", path + " (" + why + ")");
    if (state == LockState::kDead && RemoveDotLockSeen(directory, name, seen)) Say("Removed ", path);
  }

  // The single file beside a tail record, healed as its next writer would
  // heal it, when no writer holds it; true when it was cut back. An old
  // record whose file is gone is removed.
  bool HealSingleFile(const std::string& path, const std::string& record) {
    os::File file;
    const os::ErrorCode opened =
        file.Open(path, os::kAccessWriteOnly | os::kShareDenyWrite, os::OpenAction::kOpenExisting);
    if (opened == os::kFileNotFound || opened == os::kOpenFailed) {
      if (OldEnough(record) && os::DeleteFile(record) == 0) Say("Removed ", record);
      return false;
    }
    if (opened != os::kNoError) return false;  // held by a writer, who heals it
    bool cut = false;
    std::string ignored;
    HealTornTail(file, path, &cut, &ignored);
    file.Close();
    if (!ignored.empty()) Say("Ignored ", record + " (" + ignored + ")");
    return cut;
  }

  void SweepDeadRuns() {
    for (const DeadRun& dead : dead_) {
      for (const std::string& path : dead.temporaries) {
        if (DirectoryPart(path) != spool_ || live_files_.count(path) != 0 || kept_files_.count(path) != 0) {
          continue;
        }
        if (OldEnough(path) && os::DeleteFile(path) == 0) Say("Removed ", path);
      }
      bool kept = false;
      for (const std::string& path : dead.kept) {
        uint64_t size = 0, age = 0;
        if (os::FileAge(path, &size, &age) != 0) continue;
        kept = true;
        const std::string recipients = dead.recipients.empty() ? HeaderRecipients(path) : dead.recipients;
        out_.append("Kept ").append(path);
        out_.append(" size ").append(Int64ToStr(static_cast<int64_t>(size)).view());
        out_.append(" age ").append(AgeText(age));
        out_.append(" for ").append(recipients).append("\r\n");
      }
      if (!kept && OldEnough(dead.lock_path) && os::DeleteFile(dead.lock_path) == 0) {
        Say("Removed ", dead.lock_path);
      }
    }
  }

  // The delivery journal's entries older than JOURNALDAYS go; a journal
  // that cannot be used is named with how to mend it.
  void SweepJournal() {
    std::string why;
    std::unique_ptr<DeliveryJournal> journal = DeliveryJournal::Open(
        run_.settings.spooldir, DeliveryJournal::Access::kMaintain, run_.settings.journaldays, &why);
    int64_t expired = journal == nullptr ? -1 : journal->Expire(0);
    if (journal != nullptr && expired < 0) why = journal->why();
    if (expired < 0) {
      out_.append("Journal not usable: ").append(why).append("; ");
      out_.append(DeliveryJournal::Mending(run_.settings.spooldir)).append("\r\n");
    } else if (expired > 0) {
      out_.append("Expired ").append(Int64ToStr(expired).view()).append(" journal entries older than ");
      out_.append(IntToStr(run_.settings.journaldays).view()).append(" days in ");
      out_.append(DeliveryJournal::Place(run_.settings.spooldir)).append("\r\n");
    }
  }

  Run& run_;
  std::string spool_;
  std::set<std::string> live_ids_;
  std::set<std::string> dead_ids_;
  std::set<std::string> live_files_;
  std::set<std::string> kept_files_;  // by any run
  std::set<std::string> configured_;  // MAILDIR and the spool directories of the rules
  std::vector<DeadRun> dead_;
  std::string out_;
};

}  // namespace

std::string RunLockPath(const Run& run) {
  std::string path = os::ResolvePath(run.settings.spooldir);
  AddBackslash(path);
  return path + std::string(kHiddenPrefix) + run.run_id + std::string(kLockSuffix);
}

void Sweep(Run& run) { Sweeper(run).Go(); }

}  // namespace pv
