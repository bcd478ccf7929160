// What the run keeps of its delivery-error reports so that they cannot
// flood a mailbox (how many were sent about the message being processed,
// and the failures past the MAXREPORTS limit, which wait to be named
// together in one report at the end of the run), and what it keeps of the
// message being processed so that under -0 it is not lost unnoticed.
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

  // What became of the message: the copies handed over for it (into a
  // mailbox, a spool or a program, the copies of its reports included), the
  // blocks its rule runs went through, in order, and whether a call went
  // past the nesting limit.
  int deliveries = 0;
  std::vector<std::string> blocks;
  bool nesting_refused = false;

  void BeginMessage(const std::string& file) {
    message_file = file;
    sent = 0;
    deliveries = 0;
    blocks.clear();
    nesting_refused = false;
  }
};

}  // namespace pv
