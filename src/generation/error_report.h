// Delivery-error reports: "Mail delivering error" messages about a message
// that could not be delivered.
//
// SendDeliveryErrorReports makes every copy of one report: one per POSTMASTERS
// entry, in list order, unless ERRPOSTMASTER is NONE, and one to the sender the
// caller of the pipeline gave, when ERRUSER is not NONE and ERRCFG names a
// block. All copies share one boundary (USEMIME on).
//   - Without ERRCFG a postmaster copy goes straight into the mailbox named by
//     the entry's part before "@", after a mailbox "From " line; the entry is
//     kept only once it is whole, so a failed report leaves the mailbox as it
//     was.
//   - With ERRCFG every copy is written into a new temporary file in SPOOLDIR
//     and handed to the ReportRouter, which routes it under that block and
//     deletes it.
//   - In FILE mode each postmaster copy names a saved copy of the message, a
//     new ".MSG" file under SPOOLDIR + "BAD/" that is never deleted.
// The report reads "From: Postvane@" + own domain and "To: Postmaster@" + own
// domain (postmaster copies) or the sender's address. Every failure is fatal.
//
// Reports cannot flood a mailbox: once MAXREPORTS (10 unless set; 0 = no
// limit) reports were sent about one message given to the run (counting the
// reports about its forwards and about its reports), each further failure is
// only held in run.reports, to be named by SendHeldFailureReports.
#pragma once

#include <string>
#include <string_view>

#include "frame/text.h"
#include "message/address.h"
#include "message/charset.h"
#include "platform/os.h"
#include "settings/run.h"
#include "settings/settings.h"

namespace pv {

// What a report needs of the message that failed.
struct ReportedMessage {
  std::string_view message_file;           // the message as it arrived
  bool has_from_line = false;              // its header holds an envelope "From " line
  Charset message_charset = kCharsetNone;  // the charset its Content-Type declares
  // The first sender the caller of the pipeline gave; null when it gave none
  // (the sender then came from the header and gets no copy).
  const AddressEntry* caller_sender = nullptr;
  // The recipient of the rule run that failed, for a report that names it
  // among others.
  std::string_view recipient;
  // Only the postmaster copies, written straight into their mailboxes even
  // with ERRCFG, and never held back: the report of last resort.
  bool straight_to_postmasters = false;
};

// Routes one report file under the ERRCFG block; implemented by the routing.
// The file is the router's from then on: it deletes it when done.
class ReportRouter {
 public:
  virtual ~ReportRouter() = default;
  virtual void Route(const Str& config, const AddressList& from, const AddressList& to,
                     const std::string& report_file) = 0;
};

void SendDeliveryErrorReports(Run& run, const ReportedMessage& message, std::string_view text,
                              ReportRouter& router);

// Names, at the end of a run, the failures held back because MAXREPORTS
// reports had been sent about their message: one report per POSTMASTERS entry
// listing every held failure a postmaster copy was due for, and one per
// sender listing the failures a sender copy was due for. Each is delivered as
// a copy above is (straight into the mailbox, or routed under ERRCFG), a plain
// report of the text alone, without the message; reports that its routing
// causes are sent on their own, whatever their number. The held failures are
// forgotten. Every failure is fatal.
void SendHeldFailureReports(Run& run, ReportRouter& router);

// "PV" + the millisecond counter and the seconds counter as 8 upper-case hex
// digits each + ".KoLiBrIk/" + the own domain.
std::string ReportBoundary(const Settings& settings);

// The header and the text part of one copy.
struct ReportHeader {
  std::string_view from;
  std::string_view to;
  std::string_view text;       // the report text; a CR LF is written after it
  ReportMode mode = kReportBody;
  bool direct = false;         // written straight into a mailbox: "From " line first
  Charset message_charset = kCharsetNone;
  std::string_view boundary;   // used when USEMIME is on and the mode is not FILE
};

// Writes, each line ending in CR LF: the "From " line of a direct copy, the
// "Date:", "From:", "To:" and "Subject:" lines, then either the multipart
// head up to the report text of the first part (USEMIME on, not FILE) or,
// for a plain report, the charset lines when the message declared a charset,
// two empty lines, the report text and, in FILE mode, the trailer line.
void WriteReportHeader(const Settings& settings, os::File& file, const ReportHeader& header);

}  // namespace pv
