// What the rule runs of one run read once and then share: the parsed routing
// file and the list files its lines name (with, on its HEADER and BODY
// lines, their compiled patterns).
//
// The Run owns it (Run::routing_files), so every rule run of the run (per
// message, per recipient, nested FORWARD runs and re-routed reports) walks
// the same lines; a caller that wants the files read afresh (a server, per
// connection) resets that pointer between runs.
#pragma once

#include <memory>

#include "message/regex_matcher.h"
#include "routing/list_file_cache.h"
#include "routing/parsed_routing_file.h"
#include "routing/rule_skips.h"
#include "settings/run.h"

namespace pv {

class RoutingFiles {
 public:
  // The routing file (RoutingFileName), opened at the first call; a file
  // that cannot be opened ends the run then, and the next call tries again.
  ParsedRoutingFile& Rules(Settings& settings);
  ListFileCache& lists() { return lists_; }
  // What every HEADER and BODY match of the run shares.
  RegexMatchSpace& match_space() { return match_space_; }
  // What lets the rule runs pass the rules that cannot apply.
  RuleSkips& skips() { return skips_; }

 private:
  std::unique_ptr<ParsedRoutingFile> rules_;
  ListFileCache lists_;
  RegexMatchSpace match_space_;
  RuleSkips skips_;
};

// The run's RoutingFiles, made at the first call.
RoutingFiles& RoutingFilesOf(Run& run);

}  // namespace pv
