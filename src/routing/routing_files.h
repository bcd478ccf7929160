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
  // Closes the routing file, when it is open.
  void CloseFiles() {
    if (rules_ != nullptr) rules_->Close();
  }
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

// At the end of a process: closes the files of `files` and keeps what was
// read of them, unfreed, until the process exits, which gives the memory
// back at once instead of line by line. What is kept stays reachable (so a
// leak check does not count it); `files` is empty afterwards.
void KeepUntilExit(std::shared_ptr<RoutingFiles>& files);

// Hands the run's routing files to KeepUntilExit when it goes out of scope:
// made after the Run in the function that ends the process, so that the
// Run's own teardown (its log) is as before.
class RoutingFilesKeeper {
 public:
  explicit RoutingFilesKeeper(Run& run) : run_(run) {}
  RoutingFilesKeeper(const RoutingFilesKeeper&) = delete;
  RoutingFilesKeeper& operator=(const RoutingFilesKeeper&) = delete;
  ~RoutingFilesKeeper() { KeepUntilExit(run_.routing_files); }

 private:
  Run& run_;
};

}  // namespace pv
