// Everything that lives for the whole run: the settings, the parameters of the
// command line, the log, the random generator, and the state of the message
// being routed (the pipeline's nesting depth, the failures, the result). main() creates one Run and passes it down by
// reference; tests build runs of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/log.h"
#include "frame/random.h"
#include "frame/text.h"
#include "message/address.h"
#include "message/charset.h"
#include "settings/report_ledger.h"
#include "settings/run_outcome.h"
#include "settings/settings.h"

namespace pv {

// The parameters of the command line, named after their switches or the
// words of the usage screen.
struct RunParameters {
  Str config;            // <Config>: the routing block to use
  std::string filename;  // Filename: a message file, a wildcard pattern or a list file (native path)
  std::string filename2; // Filename2: the address file of Weasel mode (native path)
  std::string cfgname;   // -c: the main configuration file; empty = search
  AddressList to;        // -t
  AddressList from;      // -f
  Str subject;           // -s
  XlatCode xlat = kXlatNotSet;  // -e
  bool kill = false;       // -k: delete each input file after processing
  bool list = false;       // -l: Filename names a list of message files
  bool zero = false;       // -0: report success although a message failed
  bool build = false;      // -b: build new mail
  bool weasel = false;     // -w: Weasel mode
  bool no_log = false;     // -n: no routing log entries
  bool trace = false;      // --trace: show what a run would do, deliver nothing
  bool check = false;      // --check: check the configuration, deliver nothing
  bool sweep = false;      // --sweep: remove the leftovers of runs that are gone
  bool lmtp = false;       // --lmtp: serve LMTP on standard input and output
  // --exit-codes=sysexits|os2: the convention of the exit codes, in force
  // from the start and over the main configuration's EXITCODES.
  bool exit_codes_given = false;
  ExitConvention exit_codes = ExitConvention::kOs2;
};

// Everything of the message (or messages) one command-line run routes: what
// a run notes while it routes and what its result is made of. The LMTP
// front door routes each recipient of each transaction as a run of its own
// and starts this state afresh for it (Run::BeginMessage), so nothing of one
// message reaches the next.
struct MessageState {
  // The ProcessMessage calls in progress.
  int pipeline_depth = 0;
  // 0 = no message failed; otherwise the most recent nonzero message result.
  int32_t exit_result = 0;
  // The delivery-error reports of the run, counted and held past MAXREPORTS.
  ReportLedger reports;
  // The failures of the run's messages, for the exit code and standard error.
  RunFailures failures;
  // The capture of standard input while the run holds one; empty otherwise.
  std::string stdin_capture;
};

// The routing file and its list files as the rule runs read them once
// (routing/routing_files.h); only the routing floor looks inside.
class RoutingFiles;

// The run: what lives as long as the process (or the connection of the LMTP
// front door), and the state of the message being routed.
struct Run : MessageState {
  Settings settings;
  RunParameters params;
  Log log;
  Random random;
  // Names this run among the runs of the machine: the process id and the
  // millisecond counter at the start, "<pid>-<8 hex digits>". The hidden
  // temporary files of the run carry it in their names.
  std::string run_id;
  // Made by the first rule run and shared by all later ones (of every
  // message, and of every transaction of a connection); reset it to have
  // the routing file and its list files read again.
  std::shared_ptr<RoutingFiles> routing_files;

  // Starts the state of a new message afresh.
  void BeginMessage() { static_cast<MessageState&>(*this) = MessageState(); }
};

// A mail server reads the run's exit code and standard error: the sysexits
// codes are in force, outside Weasel mode (which keeps its own codes).
// Nothing then goes to standard output, and standard error's line begins
// with an enhanced status code.
inline bool ReadByMailServer(ExitConvention convention, const RunParameters& params) {
  return convention == ExitConvention::kSysexits && !params.weasel;
}
inline bool ReadByMailServer(const Run& run) { return ReadByMailServer(run.settings.exitcodes, run.params); }

// Every failure of the run reaches the mail server through the exit code
// (67 or 75), which bounces or retries the message: that is the notice, and
// the run writes no delivery-error report of its own. Under -0 the run ends
// with 0 and its reports are the only notice.
inline bool MailServerGivesNotice(const Run& run) { return ReadByMailServer(run) && !run.params.zero; }

}  // namespace pv
