/*
 * Collects bytes in a file made on demand and plays them back once; whether that file is open
 * tells the methods if anything is staged.
 */
#include "delivery/staged_output.h"

#include <memory>

#include "delivery/unique_file.h"
#include "frame/fatal.h"

namespace pv {

namespace {

constexpr size_t kBlock = 65536;

}  // namespace

os::File& StagedOutput::File(Run& run) {
  if (!file_.IsOpen()) path_ = OpenUniqueFile(run, file_, run.settings.spooldir, "", os::CreateMode::kPrivate);
  return file_;
}

void StagedOutput::Replay(std::string_view where, const std::function<void(std::string_view)>& write) {
  if (!file_.IsOpen()) return;
  CheckFileError(where, file_.TakeError());
  // Writing left the position at the end, where the loop would read nothing.
  CheckFileError(where, file_.Seek(0));
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    size_t read = 0;
    CheckFileError(where, file_.Read(buffer.get(), kBlock, &read));
    if (read == 0) break;
    // The last block may be short: 70000 bytes arrive as 65536 and 4464.
    write(std::string_view(buffer.get(), read));
  }
  Drop();
}

void StagedOutput::Drop() {
  if (!file_.IsOpen()) return;
  file_.Close();
  os::DeleteFile(path_);
}

}  // namespace pv
