// Bytes that a caller writes into a mailbox entry of a layout that changes
// them on their way in (a report into an mbox, which gets LF line ends): they
// are kept in a private file in SPOOLDIR until the commit, which passes them
// through the layout's own writing. The file is removed at the commit, by
// Drop, and by a termination signal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

class StagedOutput {
 public:
  StagedOutput() = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() { Drop(); }

  // The staging file, made on the first call.
  os::File& File(Run& run);
  // Passes what was written, block by block, to `write`, then drops the
  // file; a read failure (or a write failure left pending in the staging
  // file) is a fatal file error at `where`. Nothing when nothing was staged.
  void Replay(std::string_view where, const std::function<void(std::string_view)>& write);
  // Closes and removes the staging file, if there is one.
  void Drop();

 private:
  os::File file_;
  std::string path_;
};

}  // namespace pv
