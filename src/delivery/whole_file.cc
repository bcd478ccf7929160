#include "delivery/whole_file.h"

#include <cstdint>

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "frame/text.h"

namespace pv {

namespace {

// The k of the hidden names: counts across the whole process, so two files
// of one run never share a hidden name.
uint32_t next_hidden_number = 0;

// The directory whose entries name the file, for a sync: the path without its
// trailing "/" ("." for an empty one).
std::string WithoutSeparator(std::string_view directory) {
  std::string out(directory);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

std::string ParentOf(std::string_view directory) {
  std::string path = WithoutSeparator(directory);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

WholeFile::WholeFile(Run& run, std::string_view directory, std::string_view extension,
                     os::CreateMode mode)
    : run_(run), directory_(directory), extension_(extension), mode_(mode) {
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    hidden_ = directory_ + ".pv-" + run.run_id + "-" + std::to_string(++next_hidden_number) +
              extension_;
    os::ErrorCode e =
        file_.Open(hidden_, os::kAccessReadWrite | os::kShareDenyReadWrite | os::kExactName,
                   os::OpenAction::kCreateNew, mode_);
    if (e == os::kNoError) {
      file_.TakeError();  // the names lost on the way are no error of the caller
      os::RemoveOnTermination(hidden_);
      return;
    }
    if (e == os::kPathNotFound) FatalError("Invalid path: " + directory_);
    if (e != os::kOpenFailed) break;  // not a name that is taken: another will not do
  }
  hidden_.clear();
  FatalError("Cannot create a unique file in " + directory_);
}

WholeFile::~WholeFile() { Discard(); }

void WholeFile::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (published_) return;
  // Linked but not made durable: a failed delivery leaves no file behind.
  if (!linked_.empty()) os::DeleteFile(linked_);
  if (!hidden_.empty()) os::DeleteFile(hidden_);
  linked_.clear();
  hidden_.clear();
}

std::string WholeFile::Publish(std::string_view where) {
  CheckFileError(where, file_.TakeError());
  CheckFileError(where, file_.Sync());
  std::string name;
  for (int candidate = 0;; ++candidate) {
    if (candidate == kUniqueFileCandidates) {
      FatalError("Cannot create a unique file in " + directory_);
    }
    name = directory_;
    name += IntToStr(static_cast<int32_t>(run_.random.Below(100000000))).view();
    name += extension_;
    os::ErrorCode e = os::LinkFile(hidden_, name);
    if (e == os::kNoError) break;
    if (e == os::kPathNotFound) FatalError("Invalid path: " + directory_);
    // As for an exclusive creation, any other failure is retried silently
    // with the next number.
    os::Sleep(1);
  }
  linked_ = name;
  // A private file is a temporary one: a termination signal takes it along
  // under its final name.
  if (mode_ == os::CreateMode::kPrivate) os::RemoveOnTermination(name);
  // The file is whole under its name; the hidden name is only a second name
  // of it now.
  os::DeleteFile(hidden_);
  CheckFileError(where, file_.Close());
  CheckFileError(where, os::SyncDirectory(WithoutSeparator(directory_)));
  if (sync_parent_) CheckFileError(where, os::SyncDirectory(ParentOf(directory_)));
  published_ = true;
  return name;
}

}  // namespace pv
