// What the run keeps of its delivery-error reports so that they cannot
// flood a mailbox: how many were sent about the message being processed,
// and the failures past the MAXREPORTS limit, which wait to be named
// together in one report at the end of the run.
#pragma once

#include <string>
#include <vector>

namespace pv {

// A failure that got no report of its own.
struct HeldFailure {
  std::string message_file;  // the message the run was processing
  std::string recipient;     // the recipient of the rule run
  std::string text;          // the report text
  std::string sender;        // who a sender copy would have gone to; empty = nobody
  bool to_postmasters = false;  // the postmasters would have had a copy
};

struct ReportLedger {
  // The message given to the pipeline from outside (the outermost call):
  // reports about it, its forwards and its reports all count for it.
  std::string message_file;
  int sent = 0;  // reports sent about it
  std::vector<HeldFailure> held;
  // The end of the run is sending the summaries: every report goes out.
  bool summing_up = false;

  void BeginMessage(const std::string& file) {
    message_file = file;
    sent = 0;
  }
};

}  // namespace pv
