#include "delivery/unique_file.h"

#include "frame/fatal.h"
#include "frame/text.h"
#include "message/held_message.h"

namespace pv {

std::string OpenUniqueFile(Run& run, os::File& file, std::string_view directory,
                           std::string_view extension, os::CreateMode mode) {
  std::string name;
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    name.assign(directory);
    name += IntToStr(static_cast<int32_t>(run.random.Below(100000000))).view();
    name += extension;
    // A name held in memory stands for another message already.
    if (HeldMessage::Find(name) != nullptr) continue;
    os::ErrorCode e = file.Open(name, os::kAccessReadWrite | os::kShareDenyReadWrite,
                                os::OpenAction::kCreateNew, mode);
    if (e == os::kNoError) {
      file.TakeError();  // the candidates lost on the way are no error of the caller
      // A private file is a temporary one: a termination signal takes it
      // along, as the unwinding of a fatal error does.
      if (mode == os::CreateMode::kPrivate) os::RemoveOnTermination(name);
      return name;
    }
    if (e == os::kPathNotFound) FatalError("Invalid path: " + std::string(directory));
    os::Sleep(1);
  }
  FatalError("Cannot create a unique file in " + std::string(directory));
}

std::string CreateUniqueFile(Run& run, std::string_view directory, std::string_view extension,
                             os::CreateMode mode) {
  os::File file;
  std::string name = OpenUniqueFile(run, file, directory, extension, mode);
  file.Close();
  return name;
}

}  // namespace pv
