// How a run went, as a value: what the exit code and the reason on standard
// error are made from.
//
// The routing floors note the failures of the run here as they happen; the
// program's exit-code table turns the outcome into the code of the chosen
// convention. Nothing here knows an exit code.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pv {

// In rising order of weight: of several failures in one run, the heaviest
// decides the exit code and gives the reason.
enum class Outcome {
  kOk = 0,               // every message was processed without a failure
  kUnknownRecipient,     // a recipient given on the command line has no mailbox
  kMessageFailed,        // a delivery failed and was reported
  kUnknownBlock,         // the routing file has no block of the name asked for
  kConfigError,          // a line of a configuration file is not accepted
  kFatalError,           // a fatal error ended the run
  kUsage,                // the command line was refused (the usage screen)
};

inline constexpr int kOutcomeCount = 7;

// The failures noted while the messages of a run were routed, each kind with
// the reason of its first note.
class RunFailures {
 public:
  // Notes a failure of the given kind; the first reason of each kind is kept.
  void Note(Outcome kind, std::string_view reason) {
    Entry& entry = entries_[static_cast<int>(kind)];
    if (entry.noted) return;
    entry.noted = true;
    entry.reason = std::string(reason);
  }
  // The heaviest kind noted; kOk when none was.
  Outcome Heaviest() const {
    for (int i = kOutcomeCount - 1; i > 0; --i) {
      if (entries_[i].noted) return static_cast<Outcome>(i);
    }
    return Outcome::kOk;
  }
  // The first reason noted for a kind; empty when none was.
  const std::string& Reason(Outcome kind) const { return entries_[static_cast<int>(kind)].reason; }

 private:
  struct Entry {
    bool noted = false;
    std::string reason;
  };
  std::array<Entry, kOutcomeCount> entries_;
};

}  // namespace pv
