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
  const os::ErrorCode opened = opened_.Open(directory_, IsConfiguredRoot(run, directory_));
  if (opened == os::kPathNotFound || opened == os::kFileNotFound) FatalError("Invalid path: " + directory_);
  if (opened != os::kNoError) FatalError("Cannot create a unique file in " + directory_);
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    hidden_name_ = ".pv-" + run.run_id + "-" + std::to_string(++next_hidden_number) + std::string(kHiddenExtension);
    hidden_ = directory_ + hidden_name_;
    os::ErrorCode e = file_.OpenAt(opened_, hidden_name_, os::kAccessReadWrite | os::kShareDenyReadWrite,
                                   os::OpenAction::kCreateNew, mode_);
    if (e == os::kNoError) {
      file_.TakeError();  // the names lost on the way are no error of the caller
      os::RemoveOnTermination(hidden_);
      return;
    }
    if (e != os::kOpenFailed) break;  // not a name that is taken: another will not do
  }
  hidden_.clear();
  hidden_name_.clear();
  FatalError("Cannot create a unique file in " + directory_);
}

WholeFile::~WholeFile() { Discard(); }

void WholeFile::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (published_) return;
  // Linked but not made durable: a failed delivery leaves no file behind.
  if (!linked_name_.empty()) opened_.Remove(linked_name_);
  if (!hidden_name_.empty()) opened_.Remove(hidden_name_);
  linked_.clear();
  linked_name_.clear();
  hidden_.clear();
  hidden_name_.clear();
}

std::string WholeFile::Publish(std::string_view where) {
  CheckFileError(where, file_.TakeError());
  CheckFileError(where, file_.Sync());
  std::string number;
  for (int candidate = 0;; ++candidate) {
    if (candidate == kUniqueFileCandidates) {
      FatalError("Cannot create a unique file in " + directory_);
    }
    number = IntToStr(static_cast<int32_t>(run_.random.Below(100000000))).view();
    number += extension_;
    os::ErrorCode e = opened_.LinkToNewName(hidden_name_, number);
    if (e == os::kNoError) break;
    // As for an exclusive creation, any other failure is retried silently
    // with the next number.
    os::Sleep(1);
  }
  linked_name_ = number;
  linked_ = directory_ + number;
  // A private file is a temporary one: a termination signal takes it along
  // under its final name.
  if (mode_ == os::CreateMode::kPrivate) os::RemoveOnTermination(linked_);
  // The file is whole under its name; the hidden name is only a second name
  // of it now.
  opened_.Remove(hidden_name_);
  CheckFileError(where, file_.Close());
  CheckFileError(where, opened_.Sync());
  if (sync_parent_) CheckFileError(where, os::SyncDirectory(ParentOf(directory_)));
  published_ = true;
  return linked_;
}

bool IsConfiguredRoot(const Run& run, std::string_view directory) {
  const std::string given = WithoutSeparator(os::ResolvePath(directory));
  return given == WithoutSeparator(os::ResolvePath(run.settings.spooldir)) ||
         given == WithoutSeparator(os::ResolvePath(run.settings.maildir));
}

}  // namespace pv
