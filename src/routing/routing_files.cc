#include "routing/routing_files.h"

namespace pv {

ParsedRoutingFile& RoutingFiles::Rules(Settings& settings) {
  if (rules_ == nullptr) rules_ = std::make_unique<ParsedRoutingFile>(RoutingFileName(settings));
  return *rules_;
}

RoutingFiles& RoutingFilesOf(Run& run) {
  if (run.routing_files == nullptr) run.routing_files = std::make_shared<RoutingFiles>();
  return *run.routing_files;
}

}  // namespace pv
