#include "routing/delivery_error.h"

#include "generation/error_report.h"
#include "routing/deliveries.h"
#include "routing/pipeline.h"

namespace pv {
namespace {

// A report re-enters the pipeline as a message of its own: under the given
// block, with the report's sender and recipient, without translation or log
// entry, and deleted once processed.
class PipelineReportRouter : public ReportRouter {
 public:
  PipelineReportRouter(Run& run, Deliveries& deliveries) : run_(run), deliveries_(deliveries) {}

  void Route(const Str& config, const AddressList& from, const AddressList& to,
             const std::string& report_file) override {
    MessageRequest request;
    request.config_name = config;
    request.from = &from;
    request.to = &to;
    request.message_file = report_file;
    request.build_mode = false;
    request.delete_when_done = true;
    request.no_log = true;
    request.xlat = kXlatNoTranslation;
    request.deliveries = &deliveries_;
    ProcessMessage(run_, request, nullptr);
  }

 private:
  Run& run_;
  Deliveries& deliveries_;
};

ReportedMessage MessageOf(const MessageContext& ctx, std::string_view recipient) {
  ReportedMessage message;
  message.recipient = recipient;
  message.message_file = ctx.request.message_file;
  message.has_from_line = ctx.header.has_from_line;
  message.message_charset = ctx.header.message_charset;
  if (ctx.HasFromArg()) message.caller_sender = &ctx.request.from->front();
  return message;
}

}  // namespace

void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view recipient, std::string_view text) {
  std::string reason = "block ";
  reason.append(Quoted(ctx.request.config_name.view())).append(": ").append(text);
  ReportDeliveryError(run, ctx, recipient, text, Outcome::kMessageFailed, reason);
}

void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view recipient, std::string_view text,
                         Outcome kind, std::string_view reason) {
  run.failures.Note(kind, reason);
  ctx.delivery_failed = true;
  // The run ends in 67 or 75 and the mail server bounces or retries: that
  // is the one notice of the failure (the log line stays), and a report
  // would be written again on every retry.
  if (MailServerGivesNotice(run)) return;
  PipelineReportRouter router(run, ctx.deliveries);
  ctx.deliveries.Report(run, ctx, MessageOf(ctx, recipient), text, router);
}

void ReportUnnoticedLoss(Run& run, MessageContext& ctx) {
  const ReportLedger& ledger = run.reports;
  if (!run.params.zero || ctx.result_code == 0 || ledger.deliveries != 0) return;
  std::string text = "Destination unknown.\r\nBlocks passed:";
  for (const std::string& block : ledger.blocks) text += " " + block;
  if (ledger.nesting_refused) text += " (stopped at the nesting limit)";
  ReportedMessage message = MessageOf(ctx, "");
  message.straight_to_postmasters = true;
  PipelineReportRouter router(run, ctx.deliveries);
  ctx.deliveries.Report(run, ctx, message, text, router);
}

void ReportHeldFailures(Run& run, Deliveries* deliveries) {
  Deliveries& back_end = deliveries != nullptr ? *deliveries : RealDeliveries();
  PipelineReportRouter router(run, back_end);
  back_end.ReportHeld(run, router);
}

}  // namespace pv
