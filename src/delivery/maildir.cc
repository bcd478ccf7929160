#include "delivery/maildir.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delivery/envelope_line.h"
#include "delivery/mailbox_modes.h"
#include "delivery/staged_output.h"
#include "frame/fatal.h"
#include "frame/text.h"
#include "settings/folder_names.h"

namespace pv {

namespace {

constexpr size_t kBlock = 65536;

// The host name as it may stand in a Maildir name: "/" and ":" written as
// octal escapes.
std::string MaildirHost() {
  std::string host;
  for (char c : os::HostName()) {
    if (c == '/') {
      host += "\\057";
    } else if (c == ':') {
      host += "\\072";
    } else {
      host += c;
    }
  }
  return host;
}

// The directories of one delivery, each opened from its parent's
// descriptor without following a link: a directory swapped for a link after
// it was opened changes nothing.
struct MaildirPlace {
  os::Directory root;    // MAILDIR, as configured
  os::Directory user;    // the user's Maildir
  os::Directory folder;  // the folder's directory, when the mailbox names one
  os::Directory tmp;     // of the user's Maildir or the folder
  os::Directory fresh;   // new/, likewise
  // Directories whose entries changed (a directory made in them): synced at
  // the commit.
  bool sync_root = false;
  bool sync_user = false;
  bool sync_folder = false;
  const os::Directory& box() const { return folder.IsOpen() ? folder : user; }
};

class MaildirEntry : public OpenEntry {
 public:
  MaildirEntry(Run& run, std::unique_ptr<os::SignalBlock> signals, os::File file, MaildirPlace place,
               std::string hidden, std::string unique)
      : OpenEntry(std::move(signals), std::move(file), place.tmp.path() + hidden, Undo::kNothing, 0),
        run_(run),
        place_(std::move(place)),
        hidden_(std::move(hidden)),
        unique_(std::move(unique)) {}
  ~MaildirEntry() override { MaildirEntry::Rollback(); }

  os::File& Output() override { return staged_.File(run_); }

  // Everything but an envelope line at the very start goes in unchanged.
  void Write(std::string_view bytes) override {
    if (skip_lf_ && !bytes.empty()) {
      skip_lf_ = false;
      if (bytes[0] == '\n') bytes.remove_prefix(1);
    }
    if (first_line_done_) {
      file().Write(bytes);
      return;
    }
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    held_.append(bytes.substr(0, end));
    const FirstLine kind = ClassifyFirstLine(held_, end < bytes.size());
    if (kind == FirstLine::kUndecided) return;
    first_line_done_ = true;
    bytes.remove_prefix(end);
    if (kind == FirstLine::kEnvelope) {
      // The envelope line and its line end are left out (the LF of a CR LF
      // may come with the next piece).
      const bool cr = bytes[0] == '\r';
      bytes.remove_prefix(1);
      if (cr && bytes.empty()) {
        skip_lf_ = true;
      } else if (cr && bytes[0] == '\n') {
        bytes.remove_prefix(1);
      }
    } else {
      file().Write(held_);
    }
    held_.clear();
    file().Write(bytes);
  }

  void WriteMessage(LineFile& copy, const EnvelopeFacts&) override {
    // The first blocks decide about an envelope line; the rest moves as it is.
    size_t length = 0;
    do {
      CheckFileError("#16", copy.ReadBlock(kBlock, length));
      Write(std::string_view(copy.buffer(), length));
    } while (length != 0 && (!first_line_done_ || skip_lf_));
    Finish();
    CheckFileError("#16", file().TakeError());
    if (length == 0) return;
    uint64_t position = 0;
    CheckFileError("#16", file().Size(&position));
    uint64_t copied = 0;
    CheckFileError("#16", copy.AppendTo(file(), position, kNoTable, copied));
  }

  std::string StoredPath() const override { return stored_.empty() ? path() : stored_; }

  void Commit(std::string_view where) override {
    staged_.Replay(where, [&](std::string_view bytes) {
      Write(bytes);
      CheckFileError(where, file().TakeError());
    });
    Finish();
    SyncData(where);
    uint64_t size = 0;
    CheckFileError(where, file().Size(&size));
    CheckFileError(where, file().Close());
    const std::string name = unique_ + ",S=" + std::to_string(size);
    // Never over a message of that name: the move fails instead.
    CheckFileError(where, place_.tmp.MoveToNewName(hidden_, place_.fresh, name));
    moved_ = true;
    stored_ = place_.fresh.path() + name;
    CheckFileError(where, place_.fresh.Sync());
    if (place_.sync_folder) CheckFileError(where, place_.folder.Sync());
    if (place_.sync_user) CheckFileError(where, place_.user.Sync());
    if (place_.sync_root) CheckFileError(where, place_.root.Sync());
  }

  void Rollback() override {
    staged_.Drop();
    if (file().IsOpen()) file().Close();
    // Removed where it was made, whatever the names lead to now.
    if (!moved_ && !hidden_.empty()) place_.tmp.Remove(hidden_);
    hidden_.clear();
  }

 private:
  // A message that ended within its first line: that line as it was.
  void Finish() {
    if (first_line_done_) return;
    first_line_done_ = true;
    if (ClassifyFirstLine(held_, true) != FirstLine::kEnvelope) file().Write(held_);
    held_.clear();
  }

  Run& run_;
  MaildirPlace place_;
  std::string hidden_;  // the name in tmp/ until the move
  std::string unique_;  // the unique name in new/ (before ",S=")
  std::string stored_;  // the path in new/, once moved
  bool moved_ = false;
  bool first_line_done_ = false;
  bool skip_lf_ = false;
  std::string held_;  // the start of the first line while it may be an envelope line
  StagedOutput staged_;
};

// Opens the subdirectory `name` of `parent`, making it when it is missing
// (*made then); a link or anything but a directory in its place ends the
// run: following it would lead the message out of MAILDIR.
os::Directory OpenOrMake(Run& run, const os::Directory& parent, const std::string& name, bool* made) {
  os::Directory directory;
  os::ErrorCode e = directory.OpenChild(parent, name);
  if (e == os::kPathNotFound) {
    if (parent.MakeChild(name, MailboxMode(run.settings)) == os::kNoError) *made = true;
    e = directory.OpenChild(parent, name);
  }
  if (e == os::kPathNotFound) FatalError("Invalid path: " + parent.path() + name + "/");
  if (e != os::kNoError) FatalError("Cannot create a unique file in " + parent.path() + name + "/");
  return directory;
}

// The last component of a path (without a trailing "/").
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens (and, where missing, makes) the Maildir `directory` of `parent`:
// new/, cur/ and tmp/ in this order, so a writer that finds tmp/ finds new/
// as well. *made when the directory itself was made.
void OpenMaildir(Run& run, const os::Directory& parent, const std::string& name, os::Directory* directory,
                 os::Directory* tmp, os::Directory* fresh, bool* made, bool* inside_made) {
  *directory = OpenOrMake(run, parent, name, made);
  *fresh = OpenOrMake(run, *directory, "new", inside_made);
  OpenOrMake(run, *directory, "cur", inside_made);
  *tmp = OpenOrMake(run, *directory, "tmp", inside_made);
}

class MaildirMailbox : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    auto signals = std::make_unique<os::SignalBlock>();
    const size_t slash = mailbox.find('/');
    const bool folder = slash != std::string_view::npos;
    std::string folder_name;
    if (folder) {
      // Never a folder that escapes the user's Maildir or is the Maildir
      // itself; the readers of the configuration refuse these already.
      const std::string error = FolderNameError(mailbox);
      if (!error.empty()) FatalError(error);
      folder_name.reserve(mailbox.size() - slash);
      folder_name.push_back('.');
      for (char c : mailbox.substr(slash + 1)) folder_name.push_back(c == '/' ? '.' : c);
    }
    // Resolved first, so that "JOE" finds an existing "joe" (and ".work" an
    // existing ".Work").
    const std::string user_path = os::ResolvePath(run.settings.maildir + std::string(mailbox.substr(0, slash)));
    const std::string user_name = LastComponent(user_path);
    MaildirPlace place;
    if (place.root.Open(run.settings.maildir, true) != os::kNoError) {
      FatalError("Invalid path: " + user_path + (folder ? "/" + folder_name : std::string()) + "/tmp/");
    }
    bool user_made = false;
    bool user_inside_made = false;
    os::Directory user_tmp;
    os::Directory user_new;
    OpenMaildir(run, place.root, user_name, &place.user, &user_tmp, &user_new, &user_made, &user_inside_made);
    place.sync_root = user_made;
    place.sync_user = user_inside_made;
    if (folder) {
      const std::string resolved = LastComponent(os::ResolvePath(place.user.path() + folder_name));
      bool folder_made = false;
      bool folder_inside_made = false;
      OpenMaildir(run, place.user, resolved, &place.folder, &place.tmp, &place.fresh, &folder_made,
                  &folder_inside_made);
      place.sync_user = place.sync_user || folder_made;
      place.sync_folder = folder_inside_made;
      if (folder_made) {
        os::File marker;
        if (marker.OpenAt(place.folder, "maildirfolder", os::kAccessWriteOnly | os::kShareDenyNone,
                          os::OpenAction::kCreateNew, MailboxMode(run.settings)) == os::kNoError) {
          place.sync_folder = true;
          marker.Close();
        }
      }
    } else {
      place.tmp = std::move(user_tmp);
      place.fresh = std::move(user_new);
    }

    os::File file;
    std::string unique;
    std::string hidden;
    for (int candidate = 0;; ++candidate) {
      unique = MaildirUniqueName(run);
      hidden = ".pv-" + run.run_id + "-" + unique;
      // A name of our own making, in tmp/ as it was opened.
      const os::ErrorCode e = file.OpenAt(place.tmp, hidden, os::kAccessReadWrite | os::kShareDenyReadWrite,
                                          os::OpenAction::kCreateNew, MailboxMode(run.settings));
      if (e == os::kNoError) {
        file.TakeError();  // the tries that failed are no error of the message
        break;
      }
      if (candidate >= 255 || e != os::kOpenFailed) FatalError("Cannot create a unique file in " + place.tmp.path());
      os::Sleep(1);
    }
    auto entry =
        std::make_unique<MaildirEntry>(run, std::move(signals), std::move(file), std::move(place), hidden, unique);
    entry->SetLocation(codes.blank_pair);
    return MailboxEntry(std::move(entry));
  }
};

}  // namespace

std::string MaildirUniqueName(Run& run) {
  uint64_t seconds = 0;
  uint32_t microseconds = 0;
  os::WallClock(&seconds, &microseconds);
  std::string name = std::to_string(seconds);
  name += ".M";
  name += std::to_string(microseconds);
  name += 'P';
  name += std::to_string(os::ProcessId());
  name += 'R';
  name += std::to_string(run.random.Below(1000000000));
  name += '.';
  name += MaildirHost();
  return name;
}

const MailboxLayout& MaildirLayout() {
  static const MaildirMailbox layout;
  return layout;
}

}  // namespace pv
