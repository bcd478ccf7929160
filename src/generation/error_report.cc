#include "generation/error_report.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "delivery/mailbox.h"
#include "delivery/whole_file.h"
#include "frame/fatal.h"
#include "generation/failed_message.h"
#include "message/date_lines.h"

namespace pv {
namespace {

constexpr std::string_view kTrailer = " * Postvane/2 Version 0.5.9a\r\n";

void PutChecked(os::File& file, std::string_view bytes, std::string_view where) {
  file.Write(bytes);
  CheckFileError(where, file.TakeError());
}

// Deletes a file this code created unless it was kept or handed on, so that a
// fatal error leaves no half-written report or saved copy behind.
class CreatedFile {
 public:
  explicit CreatedFile(std::string path) : path_(std::move(path)) {}
  ~CreatedFile() {
    if (!kept_) os::DeleteFile(path_);
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;

  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Everything one call shares among its copies.
struct Report {
  const ReportedMessage& message;
  std::string_view text;
  std::string boundary;
  ReportRouter& router;
};

// FILE mode: the message, undecorated, in a new file under SPOOLDIR + "BAD/";
// returns its path.
std::string SaveFailedMessage(Run& run, const ReportedMessage& message) {
  const Settings& settings = run.settings;
  const bool made = os::CreateDirectory(settings.spooldir + "BAD") == os::kNoError;
  // The copy is kept for good: it appears whole, and its name, and a new BAD
  // directory's, survive a crash as its bytes do.
  WholeFile saved(run, settings.spooldir + "BAD/", ".MSG");
  if (made) saved.SyncParentOnPublish();
  FailedMessageSection section;
  section.message_file = message.message_file;
  section.has_from_line = message.has_from_line;
  section.mode = kReportFile;
  WriteFailedMessageSection(settings, saved.file(), section);
  return saved.Publish("#20");
}

// Writes the whole copy into an open file.
void WriteCopy(Run& run, const Report& report, os::File& file, std::string_view to,
               ReportMode mode, bool direct) {
  const Settings& settings = run.settings;
  std::string text(report.text);
  if (mode == kReportFile) {
    text += "\r\nMessage file: ";
    text += SaveFailedMessage(run, report.message);
    text += "\r\n";  // with the line end added below: an empty line before the trailer
  }
  std::string from = "Postvane@" + settings.OwnDomain();

  ReportHeader header;
  header.from = from;
  header.to = to;
  header.text = text;
  header.mode = mode;
  header.direct = direct;
  header.message_charset = report.message.message_charset;
  header.boundary = report.boundary;
  WriteReportHeader(settings, file, header);

  if (mode != kReportFile) {
    FailedMessageSection section;
    section.message_file = report.message.message_file;
    section.has_from_line = report.message.has_from_line;
    section.mode = mode;
    section.boundary = report.boundary;
    WriteFailedMessageSection(settings, file, section);
  }
}

// The part of an address before its first "@", the whole of it without one.
std::string_view MailboxName(std::string_view address) {
  return address.substr(0, address.find('@'));
}

// Writes one copy with `write` (the file, the To address, whether it goes
// straight into a mailbox) and delivers it: without ERRCFG a postmaster copy
// goes into the postmaster's mailbox, anything else into a spool file that is
// routed under ERRCFG.
// A postmaster copy goes straight in also with ERRCFG when `straight` is set.
template <typename WriteCopyInto>
void DeliverCopy(Run& run, std::string_view address, bool to_postmaster, ReportRouter& router,
                 WriteCopyInto write, bool straight = false) {
  const Settings& settings = run.settings;
  std::string to = to_postmaster ? "Postmaster@" + settings.OwnDomain() : std::string(address);

  if (to_postmaster && (settings.errcfg.empty() || straight)) {
    MailboxEntry entry = OpenMailboxEntry(run, MailboxName(address), "#27", "#27/b");
    write(entry.file(), to, true);
    entry.Commit();
    ++run.reports.deliveries;
    return;
  }

  std::string report_name;
  {
    WholeFile file(run, settings.spooldir, "", os::CreateMode::kPrivate);
    write(file.file(), to, false);
    report_name = file.Publish("#26");
  }
  CreatedFile report_file(report_name);
  AddressList from_list;
  ParseAddresses(from_list, "Postvane@" + settings.OwnDomain());
  AddressList to_list;
  ParseAddresses(to_list, address);
  report_file.Keep();
  router.Route(settings.errcfg, from_list, to_list, report_file.path());
}

void SendErrorReport(Run& run, const Report& report, std::string_view address,
                     bool to_postmaster) {
  ReportMode mode =
      static_cast<ReportMode>(to_postmaster ? run.settings.errpostmaster : run.settings.erruser);
  DeliverCopy(
      run, address, to_postmaster, report.router,
      [&](os::File& file, std::string_view to, bool direct) { WriteCopy(run, report, file, to, mode, direct); },
      report.message.straight_to_postmasters);
}

// The report about failures held back: a plain report of the text alone,
// laid out as a FILE report is (the text, an empty line, the trailer).
void SendHeldFailureReport(Run& run, std::string_view text, std::string_view address,
                           bool to_postmaster, ReportRouter& router) {
  const std::string from = "Postvane@" + run.settings.OwnDomain();
  DeliverCopy(run, address, to_postmaster, router, [&](os::File& file, std::string_view to, bool direct) {
    ReportHeader header;
    header.from = from;
    header.to = to;
    header.text = text;
    header.mode = kReportFile;
    header.direct = direct;
    WriteReportHeader(run.settings, file, header);
  });
}

// The report text as one line: its own line breaks become blanks.
std::string OneLine(std::string_view text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return line;
}

// The text naming held failures, grouped by message in the order they came.
std::string HeldFailuresText(const Settings& settings, const std::vector<const HeldFailure*>& failures) {
  std::string text = "These delivery errors came after " + std::to_string(settings.maxreports) +
                     (settings.maxreports == 1 ? " report" : " reports") +
                     " about the same message and had no report of their own:\r\n";
  const std::string* message = nullptr;
  for (const HeldFailure* failure : failures) {
    if (message == nullptr || *message != failure->message_file) {
      message = &failure->message_file;
      text += "\r\nMessage file: " + *message + "\r\n";
    }
    text += failure->recipient + ": " + OneLine(failure->text) + "\r\n";
  }
  return text;
}

// Whether the sender gets a copy of a report about the message: only a
// sender the caller gave, and only through ERRCFG.
bool SenderGetsACopy(const Settings& settings, const ReportedMessage& message) {
  return settings.erruser != kReportNone && !settings.errcfg.empty() && message.caller_sender != nullptr &&
         !message.straight_to_postmasters;
}

}  // namespace

std::string ReportBoundary(const Settings& settings) {
  std::string boundary = "PV";
  boundary += Hex8(os::MillisecondCounter()).view();
  boundary += Hex8(os::SecondsCounter()).view();
  boundary += ".KoLiBrIk/";
  boundary += settings.OwnDomain();
  return boundary;
}

void WriteReportHeader(const Settings& settings, os::File& file, const ReportHeader& header) {
  if (header.direct) PutChecked(file, EnvelopeFromLine().view(), "#21");
  std::string line(DateHeaderLine().view());
  line += "\r\n";
  PutChecked(file, line, "#22");
  PutChecked(file, "From: " + std::string(header.from) + "\r\n", "#23");
  PutChecked(file, "To: " + std::string(header.to) + "\r\n", "#24");
  PutChecked(file, "Subject: Mail delivering error\r\n", "#25");

  std::string text(header.text);
  text += "\r\n";
  if (settings.usemime && header.mode != kReportFile) {
    std::string head =
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status;\r\n"
        "       boundary=\"";
    head += header.boundary;
    head += "\"\r\n\r\n";
    PutChecked(file, head, "#25/m1");
    PutChecked(file, "This is a MIME-encapsulated message\r\n\r\n--" +
                         std::string(header.boundary) + "\r\n\r\n",
               "#25/m2");
    PutChecked(file, text, "#25/m3");
    return;
  }

  if (header.message_charset != kCharsetNone) {
    std::string lines = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=";
    lines += CharsetLabel(header.message_charset);
    lines += "\r\nContent-Transfer-Encoding: 8bit\r\n";
    PutChecked(file, lines, "#25/b");
  }
  PutChecked(file, "\r\n\r\n" + text, "#26");
  if (header.mode == kReportFile) {
    file.Write(kTrailer);
    // The trailer has no check of its own; the check here keeps a report
    // that lost it from counting as written.
    CheckFileError("#26", file.TakeError());
  }
}

void SendDeliveryErrorReports(Run& run, const ReportedMessage& message, std::string_view text,
                              ReportRouter& router) {
  const Settings& settings = run.settings;
  ReportLedger& ledger = run.reports;
  const bool to_postmasters = settings.errpostmaster != kReportNone;
  const bool to_sender = SenderGetsACopy(settings, message);
  if (!to_postmasters && !to_sender) return;
  if (!message.straight_to_postmasters) {
    if (!ledger.summing_up && settings.maxreports != 0 && ledger.sent >= settings.maxreports) {
      HeldFailure held;
      held.message_file = ledger.message_file;
      held.recipient = std::string(message.recipient);
      held.text = std::string(text);
      held.to_postmasters = to_postmasters;
      if (to_sender) held.sender = message.caller_sender->address.str();
      ledger.held.push_back(std::move(held));
      return;
    }
    ++ledger.sent;
  }
  Report report{message, text, settings.usemime ? ReportBoundary(settings) : std::string(),
                router};
  if (to_postmasters) {
    for (const std::string& postmaster : settings.postmasters) {
      SendErrorReport(run, report, postmaster, true);
    }
  }
  if (to_sender) SendErrorReport(run, report, message.caller_sender->address.view(), false);
}

void SendHeldFailureReports(Run& run, ReportRouter& router) {
  ReportLedger& ledger = run.reports;
  if (ledger.held.empty()) return;
  const std::vector<HeldFailure> held = std::move(ledger.held);
  ledger.held.clear();
  ledger.summing_up = true;
  const Settings& settings = run.settings;
  std::vector<const HeldFailure*> for_postmasters;
  std::vector<std::string> senders;
  for (const HeldFailure& failure : held) {
    if (failure.to_postmasters) for_postmasters.push_back(&failure);
    if (!failure.sender.empty() &&
        std::find(senders.begin(), senders.end(), failure.sender) == senders.end()) {
      senders.push_back(failure.sender);
    }
  }
  if (!for_postmasters.empty()) {
    const std::string text = HeldFailuresText(settings, for_postmasters);
    for (const std::string& postmaster : settings.postmasters) {
      SendHeldFailureReport(run, text, postmaster, true, router);
    }
  }
  for (const std::string& sender : senders) {
    std::vector<const HeldFailure*> theirs;
    for (const HeldFailure& failure : held) {
      if (failure.sender == sender) theirs.push_back(&failure);
    }
    SendHeldFailureReport(run, HeldFailuresText(settings, theirs), sender, false, router);
  }
  ledger.summing_up = false;
}

}  // namespace pv
