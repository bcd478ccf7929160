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

class MaildirEntry : public OpenEntry {
 public:
  MaildirEntry(Run& run, std::unique_ptr<os::SignalBlock> signals, os::File file, std::string tmp_path,
               std::string new_path)
      : OpenEntry(std::move(signals), std::move(file), std::move(tmp_path), Undo::kDelete, 0),
        run_(run),
        new_path_(std::move(new_path)) {}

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
    CheckFileError(where, os::MoveToNewName(path(), new_path_ + ",S=" + std::to_string(size)));
    Settle();
    SyncDirectories(where);
  }

  void Rollback() override {
    staged_.Drop();
    OpenEntry::Rollback();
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
  std::string new_path_;  // new/ + the unique name
  bool first_line_done_ = false;
  bool skip_lf_ = false;
  std::string held_;  // the start of the first line while it may be an envelope line
  StagedOutput staged_;
};

// Makes a directory unless it is there; a link in its place is refused.
// Remembers what it made.
void RefuseLink(const std::string& directory);
void MakeDirectory(Run& run, const std::string& directory, std::vector<std::string>& made) {
  if (os::CreateDirectory(directory, MailboxMode(run.settings)) == os::kNoError) made.push_back(directory);
  RefuseLink(directory);
}

// Makes the Maildir `directory` (no final "/") with new/, cur/ and tmp/, in
// this order: a writer that finds tmp/ finds new/ as well.
void MakeMaildir(Run& run, const std::string& directory, std::vector<std::string>& made) {
  MakeDirectory(run, directory, made);
  for (const char* sub : {"/new", "/cur", "/tmp"}) MakeDirectory(run, directory + sub, made);
}

// A Maildir (or a folder of one) planted as a link would lead the message
// out of MAILDIR.
void RefuseLink(const std::string& directory) {
  if (os::IsSymbolicLink(directory)) FatalError("Cannot create a unique file in " + directory + "/");
}

class MaildirMailbox : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    auto signals = std::make_unique<os::SignalBlock>();
    const size_t slash = mailbox.find('/');
    // Resolved first, so that "JOE" finds an existing "joe".
    std::string user = os::ResolvePath(run.settings.maildir + std::string(mailbox.substr(0, slash)));
    while (user.size() > 1 && user.back() == '/') user.pop_back();
    std::string box = user;
    const bool folder = slash != std::string_view::npos && slash + 1 < mailbox.size();
    if (folder) {
      std::string name(mailbox.substr(slash + 1));
      for (char& c : name) {
        if (c == '/') c = '.';
      }
      box = os::ResolvePath(user + "/." + name);
    }
    RefuseLink(user);
    if (folder) RefuseLink(box);

    // The directories are made when the first try finds no tmp/.
    std::vector<std::string> made;
    bool making = false;
    const std::string tmp = box + "/tmp/";
    os::File file;
    std::string unique;
    std::string tmp_path;
    for (int candidate = 0;; ++candidate) {
      unique = MaildirUniqueName(run);
      tmp_path = tmp + ".pv-" + run.run_id + "-" + unique;
      const os::ErrorCode e = file.Open(tmp_path, os::kAccessReadWrite | os::kShareDenyReadWrite,
                                        os::OpenAction::kCreateNew, MailboxMode(run.settings));
      if (e == os::kNoError) {
        file.TakeError();  // the tries that failed are no error of the message
        break;
      }
      if (e == os::kPathNotFound && !making) {
        making = true;
        MakeMaildir(run, user, made);
        if (folder) {
          MakeMaildir(run, box, made);
          os::File marker;
          if (marker.Open(box + "/maildirfolder", os::kAccessWriteOnly | os::kShareDenyNone,
                          os::OpenAction::kCreateNew, MailboxMode(run.settings)) == os::kNoError) {
            made.push_back(box + "/maildirfolder");
            marker.Close();
          }
        }
        continue;
      }
      if (e == os::kPathNotFound) FatalError("Invalid path: " + tmp);
      if (candidate >= 255) FatalError("Cannot create a unique file in " + tmp);
      os::Sleep(1);
    }
    auto entry = std::make_unique<MaildirEntry>(run, std::move(signals), std::move(file), tmp_path,
                                                box + "/new/" + unique);
    entry->SetLocation(codes.blank_pair);
    entry->SyncOnCommit(box + "/new");
    for (const std::string& path : made) entry->SyncOnCommit(DirectoryOf(path));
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
