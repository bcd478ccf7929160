#include "routing/routing_files.h"

#include <vector>

namespace pv {

namespace {

// What KeepUntilExit keeps; never freed.
std::vector<std::shared_ptr<RoutingFiles>>* kept_until_exit = nullptr;

}  // namespace

ParsedRoutingFile& RoutingFiles::Rules(Settings& settings) {
  if (rules_ == nullptr) rules_ = std::make_unique<ParsedRoutingFile>(RoutingFileName(settings));
  return *rules_;
}

RoutingFiles& RoutingFilesOf(Run& run) {
  if (run.routing_files == nullptr) {
    run.routing_files = std::make_shared<RoutingFiles>();
    // The latest one is also held here, by a holder never destroyed: the
    // end of the process then frees its thousands of parsed lines all at
    // once instead of one by one (a thousand rules took longer to free than
    // to walk a hundred times). One made for fresh settings (a server's)
    // replaces the one before, which goes then.
    static auto* const latest = new std::shared_ptr<RoutingFiles>();
    *latest = run.routing_files;
  }
  return *run.routing_files;
}

void KeepUntilExit(std::shared_ptr<RoutingFiles>& files) {
  if (files == nullptr) return;
  files->CloseFiles();
  if (kept_until_exit == nullptr) kept_until_exit = new std::vector<std::shared_ptr<RoutingFiles>>();
  kept_until_exit->push_back(std::move(files));
  files.reset();
}

}  // namespace pv
