#include "delivery/mailbox.h"

#include <utility>

#include "delivery/delivery_file.h"
#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "frame/text.h"
#include "message/charset.h"
#include "message/date_lines.h"
#include "message/line_file.h"

namespace pv {

namespace {

constexpr std::string_view kBlankPair = "\r\n\r\n";

// The directory that holds a file: the path up to its last "/", or "." for
// a bare name.
std::string DirectoryOf(std::string_view path) {
  std::string_view part = DirectoryPart(path);
  return part.empty() ? std::string(".") : std::string(part);
}

}  // namespace

MailboxEntry::MailboxEntry(std::unique_ptr<os::SignalBlock> signals, os::File file,
                           std::string path, Undo undo, uint64_t start)
    : signals_(std::move(signals)),
      file_(std::move(file)),
      path_(std::move(path)),
      undo_(undo),
      size_before_(start),
      start_(start) {}

MailboxEntry::MailboxEntry(MailboxEntry&& other) noexcept
    : signals_(std::move(other.signals_)),
      file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      undo_(std::exchange(other.undo_, Undo::kNothing)),
      size_before_(other.size_before_),
      start_(other.start_),
      location_(std::move(other.location_)),
      sync_directories_(std::move(other.sync_directories_)) {}

MailboxEntry::~MailboxEntry() { Rollback(); }

void MailboxEntry::Rollback() {
  // Truncating while the file is still held keeps every other writer out.
  if (undo_ == Undo::kCutBack && file_.IsOpen()) file_.Truncate(size_before_);
  if (file_.IsOpen()) file_.Close();
  if (undo_ == Undo::kDelete) os::DeleteFile(path_);
  undo_ = Undo::kNothing;
}

void MailboxEntry::Commit(std::string_view where) {
  CheckFileError(where, file_.TakeError());
  CheckFileError(where, file_.Sync());
  for (const std::string& directory : sync_directories_) {
    CheckFileError(where, os::SyncDirectory(directory));
  }
  os::ErrorCode closed = file_.Close();
  // A single file that is no longer held cannot be cut back safely; its
  // data is on the disk already.
  if (undo_ == Undo::kCutBack) undo_ = Undo::kNothing;
  if (closed == os::kNoError) undo_ = Undo::kNothing;
  CheckFileError(where, closed);
}

MailboxEntry CreateMailboxMessageFile(Run& run, std::string_view mailbox) {
  auto signals = std::make_unique<os::SignalBlock>();
  // Resolve first, so that "JOE" finds an existing "joe" and is not made
  // beside it.
  std::string directory = os::ResolvePath(run.settings.maildir + std::string(mailbox));
  const bool made = os::CreateDirectory(directory) == os::kNoError;
  const bool linked = os::IsSymbolicLink(directory);
  AddBackslash(directory);
  // A link planted as a mailbox would lead the message out of MAILDIR.
  if (linked) FatalError("Cannot create a unique file in " + directory);
  os::File file;
  std::string name = OpenUniqueFile(run, file, directory, ".MSG", os::CreateMode::kShared);
  MailboxEntry entry(std::move(signals), std::move(file), std::move(name),
                     MailboxEntry::Undo::kDelete, 0);
  entry.sync_directories_.push_back(directory);
  if (made) entry.sync_directories_.push_back(DirectoryOf(run.settings.maildir + std::string(mailbox)));
  return entry;
}

MailboxEntry OpenMailboxEntry(Run& run, std::string_view mailbox, std::string_view blankPairCode,
                              std::string_view separatorCode) {
  const int type = run.settings.pop3type;
  if (type == kOs2Pops || type == kWeasel) {
    MailboxEntry entry = CreateMailboxMessageFile(run, mailbox);
    entry.location_ = blankPairCode;
    return entry;
  }

  std::string name = run.settings.maildir + std::string(mailbox);
  if (type == kUupcExt) name += run.settings.mailext.view();
  os::File file;
  const bool created = OpenDeliveryFile(run, file, name);
  auto signals = std::make_unique<os::SignalBlock>();
  uint64_t size = 0;
  if (!created) CheckFileError(blankPairCode, file.SeekToEnd(&size));
  MailboxEntry entry(std::move(signals), std::move(file), name, MailboxEntry::Undo::kCutBack, size);
  entry.location_ = blankPairCode;
  if (created) entry.sync_directories_.push_back(DirectoryOf(os::ResolvePath(name)));

  os::File& out = entry.file();
  if (size != 0) {
    out.Write(kBlankPair);
    CheckFileError(blankPairCode, out.TakeError());
    entry.start_ += kBlankPair.size();
  }
  if (type == kUupcExt) {
    out.Write(kUupcSeparator);
    CheckFileError(separatorCode, out.TakeError());
    entry.start_ += kUupcSeparator.size();
    entry.location_ = separatorCode;
  }
  return entry;
}

void DeliverToMailbox(Run& run, std::string_view mailbox, std::string_view workingCopyFile,
                      bool hasFromLine) {
  // The working copy is opened first: a single-file mailbox is held by this
  // process from its opening to its commit, and every other writer waits.
  LineFile copy;
  CheckFileError("#14", copy.Open(workingCopyFile, LineFile::kReaderMode));

  MailboxEntry entry = OpenMailboxEntry(run, mailbox, "#13", "#13/b");
  os::File& out = entry.file();

  uint64_t position = entry.start();
  if (!hasFromLine) {
    Str from = EnvelopeFromLine();
    out.Write(from.view());
    CheckFileError("#15", out.TakeError());
    position += from.size();
  }

  // The working copy goes in unchanged.
  uint64_t copied = 0;
  CheckFileError("#16", copy.AppendTo(out, position, kNoTable, copied));
  copy.Close();
  entry.Commit("#16");
}

}  // namespace pv
