#include "delivery/spool.h"

#include <string>
#include <utility>

#include "delivery/delivery_file.h"
#include "delivery/dot_stuffing.h"
#include "delivery/unique_file.h"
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

// Writes the message or queue file, held exclusively from its creation:
// (queue header), copy, sync, close.
void WriteSpoolFile(Run& run, os::File& out, bool queue, std::string_view workingCopyFile,
                    std::string_view sender, std::string_view recipient) {
  LineFile copy;
  CheckFileError("#28", copy.Open(workingCopyFile));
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
  CheckFileError(where, out.Sync());
  CheckFileError(where, out.Close());
}

// Appends the line to INDEX.LST, held with deny-write sharing against other
// writers; a line that cannot be written completely is taken back out.
void AppendSharedIndexLine(Run& run, std::string_view directory, std::string_view line) {
  std::string name(directory);
  name.append(kSharedIndexName);
  os::File index;
  OpenDeliveryFile(run, index, name);
  uint64_t size = 0;
  CheckFileError("#29", index.SeekToEnd(&size));
  CheckFileError("#29", os::SyncDirectory(directory));
  os::ErrorCode e = index.Write(line);
  if (e == 0) e = index.Sync();
  if (e != 0) {
    index.Truncate(size);
    index.Sync();
    CheckFileError("#29", e);
  }
  CheckFileError("#29", index.Close());
}

// Writes the line into a new m.IDX file of its own.
void WriteOwnIndexFile(Run& run, std::string_view directory, std::string_view line) {
  os::File index;
  NewSpoolFile file(OpenUniqueFile(run, index, directory, ".IDX"));
  CheckFileError("#29", os::SyncDirectory(directory));
  index.Write(line);
  CheckFileError("#29", index.TakeError());
  CheckFileError("#29", index.Sync());
  CheckFileError("#29", index.Close());
  file.Commit();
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

void DeliverToSpool(Run& run, std::string_view directory, SpoolLayout layout,
                    std::string_view workingCopyFile, std::string_view sender,
                    std::string_view recipient) {
  os::SignalBlock whole;  // a termination signal waits until the files are complete or gone
  const bool queue = IsQueue(layout);
  os::File out;
  NewSpoolFile message(OpenUniqueFile(run, out, directory, queue ? ".FWD" : ".MSG"));
  WriteSpoolFile(run, out, queue, workingCopyFile, sender, recipient);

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
  } else {
    CheckFileError("#29", os::SyncDirectory(directory));
  }
  message.Commit();
  if (queue) WakeForwarder();
}

}  // namespace pv
