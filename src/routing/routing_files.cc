/*
 * Creates a run's shared routing data on first use, and at process end closes its file and parks
 * the data in a list that outlives every run.
 */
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
  if (run.routing_files == nullptr) run.routing_files = std::make_shared<RoutingFiles>();
  return *run.routing_files;
}

void KeepUntilExit(std::shared_ptr<RoutingFiles>& files) {
  if (files == nullptr) return;
  files->CloseFiles();
  // Held through a plain pointer, so no static destructor frees the entries at exit.
  if (kept_until_exit == nullptr) kept_until_exit = new std::vector<std::shared_ptr<RoutingFiles>>();
  kept_until_exit->push_back(std::move(files));
  files.reset();
}

}  // namespace pv
