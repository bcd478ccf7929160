#include "delivery/spool.h"

#include <string>
#include <utility>

#include "delivery/delivery_file.h"
#include "delivery/dot_stuffing.h"
#include "delivery/healing_append.h"
#include "delivery/mailbox_entry.h"
#include "delivery/whole_file.h"
#include "frame/fatal.h"
#include "message/line_file.h"
#include "platform/os.h"

namespace pv {
namespace {

constexpr std::string_view kQueueHeader("V000\0\0\0\0\0\1", 10);
constexpr std::string_view kForwardMailSemaphore = "\\SEM32\\WEASEL\\FORWARDMAIL";
constexpr std::string_view kSharedIndexName = "INDEX.LST";

bool IsQueue(SpoolLayout layout) { return static_cast<int>(layout) >= static_cast<int>(SpoolLayout::kQueue); }

// A file this delivery created: deleted when the delivery ends before it is
// committed, so a failed delivery leaves no half-written file behind.
class NewSpoolFile {
 public:
  explicit NewSpoolFile(std::string path) : path_(std::move(path)) {}
  ~NewSpoolFile() {
    if (!committed_) os::DeleteFile(path_);
  }
  NewSpoolFile(const NewSpoolFile&) = delete;
  NewSpoolFile& operator=(const NewSpoolFile&) = delete;

  const std::string& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// The working copy byte for byte, in raw blocks through the line file's buffer.
void CopyBlocks(LineFile& source, os::File& target) {
  for (;;) {
    size_t count = 0;
    os::ErrorCode read = source.ReadBlock(LineFile::kBufferSize, count);
    CheckFileError("#29", read);
    if (count == 0) return;
    target.Write(source.buffer(), count);
    CheckFileError("#29", target.TakeError());
  }
}

// Writes the message or queue file: (queue header), copy. Returns the
// location code of the last step.
std::string_view WriteSpoolFile(Run& run, os::File& out, bool queue,
                                std::string_view workingCopyFile, std::string_view sender,
                                std::string_view recipient) {
  LineFile copy;
  CheckFileError("#28", copy.Open(workingCopyFile, LineFile::kReaderMode));
  if (queue) {
    out.Write(kQueueHeader);
    out.Write(sender);
    std::string enclosed = "(";
    enclosed.append(recipient);
    enclosed += ')';
    out.Write(enclosed);
    CheckFileError("#28a", out.TakeError());
  }
  std::string_view where = "#29";
  if (queue && run.settings.dummytoucan) {
    CopyDotStuffed(copy, out);
    where = "#29b";
  } else {
    CopyBlocks(copy, out);
  }
  copy.Close();
  return where;
}

// Appends the line to INDEX.LST, held with deny-write sharing against other
// writers; a line that cannot be written completely is taken back out, and
// one that a writer which died left half-written is cut back first.
void AppendSharedIndexLine(Run& run, std::string_view directory, std::string_view line) {
  std::string name(directory);
  name.append(kSharedIndexName);
  os::File file;
  const bool created = OpenDeliveryFile(run, file, name);
  HealingAppend tail(file, name, "#29", &run.log);
  OpenEntry index(nullptr, std::move(file), name, OpenEntry::Undo::kCutBack, tail.size_before());
  if (created) index.SyncOnCommit(DirectoryOf(os::ResolvePath(name)));
  index.RecordTail(std::move(tail), line.size(), "#29");
  index.Write(line);
  index.Commit("#29");
}

// Writes the line into a new m.IDX file of its own.
void WriteOwnIndexFile(Run& run, std::string_view directory, std::string_view line) {
  WholeFile index(run, directory, ".IDX");
  index.file().Write(line);
  index.Publish("#29");
}

// Wakes the forwarding server when it is waiting; a server that is not
// running is no failure.
void WakeForwarder() {
  os::EventSemaphore semaphore;
  if (semaphore.Open(kForwardMailSemaphore) != os::kNoError) return;
  semaphore.Post();
  semaphore.Close();
}

}  // namespace

std::string DeliverToSpool(Run& run, std::string_view directory, SpoolLayout layout,
                           std::string_view workingCopyFile, std::string_view sender,
                           std::string_view recipient) {
  os::SignalBlock whole;  // a termination signal waits until the files are complete or gone
  const bool queue = IsQueue(layout);
  std::string path;
  {
    WholeFile file(run, directory, queue ? ".FWD" : ".MSG");
    std::string_view where = WriteSpoolFile(run, file.file(), queue, workingCopyFile, sender, recipient);
    path = file.Publish(where);
  }
  NewSpoolFile message(path);

  // The index line names a file that is whole and in place.
  if (layout == SpoolLayout::kSharedIndex || layout == SpoolLayout::kOwnIndex) {
    std::string line(sender);
    line += ' ';
    line.append(recipient);
    line += ' ';
    line += os::ResolvePath(message.path());
    line += "\r\n";
    if (layout == SpoolLayout::kSharedIndex) {
      AppendSharedIndexLine(run, directory, line);
    } else {
      WriteOwnIndexFile(run, directory, line);
    }
  }
  message.Commit();
  if (queue) WakeForwarder();
  return os::ResolvePath(message.path());
}

}  // namespace pv
