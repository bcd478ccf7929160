// The back end of a real run: every operation calls the deliverer of its
// own, unchanged. With LOGDETAIL on it also collects one line per delivered
// copy and writes them after the "Cfg=" line of the run they belong to.
//
// A nested run that writes no log line of its own (FORWARD, a re-routed
// report) hands its lines to the run around it, so a forwarded copy is
// listed under the line of the message that was forwarded. What a report
// delivers is not listed: the report is a message of its own, and the
// "Stat=Bad" of the line says that one was sent.
#include <string>
#include <vector>

#include "delivery/mailbox.h"
#include "delivery/spool.h"
#include "generation/working_copy.h"
#include "routing/alias_notes.h"
#include "routing/deliveries.h"
#include "routing/external_program.h"
#include "routing/mailbox_place.h"
#include "routing/pipeline.h"
#include "routing/rule_engine.h"

namespace pv {
namespace {

// "Dest=" kind ":" where, the copy's size, the message's Message-ID ("-"
// without one), the recipient and, when an alias made it, the original.
std::string DetailLine(std::string_view kind, std::string_view where, const MessageContext& ctx,
                       const RuleState& state) {
  std::string line = "Dest=";
  line.append(kind);
  line += ':';
  line.append(where);
  line += " Size=";
  line += Int64ToStr(ctx.message_size).view();
  line += " Message-ID=";
  line += ctx.message_id.empty() ? std::string_view("-") : ctx.message_id.view();
  line += " To=";
  line += state.recipient_address.view();
  if (state.matched_recipient != nullptr) {
    std::string_view original = AliasOrigin(ctx, *state.matched_recipient);
    if (!original.empty()) {
      line += " Orig-To=";
      line.append(original);
    }
  }
  return line;
}

class Deliverers : public Deliveries {
 public:
  bool NotesAliases(const Run& run) const override { return run.settings.logdetail; }

  void RunStarted(Run& run, const MessageContext&) override {
    if (run.pipeline_depth <= 1) {  // nothing is left of a run that ended in a fatal error
      marks_.clear();
      pending_.clear();
    }
    marks_.push_back(pending_.size());
  }

  void RunEnded(Run& run, const MessageContext&, std::string_view log_line) override {
    size_t mark = 0;
    if (!marks_.empty()) {
      mark = marks_.back();
      marks_.pop_back();
    }
    if (!log_line.empty()) {
      run.log.Write(log_line);
      for (size_t i = mark; i < pending_.size(); ++i) run.log.Write(pending_[i]);
    }
    // Lines of a run without a log line go to the run around it, if any.
    if (!log_line.empty() || marks_.empty()) pending_.resize(mark);
  }

  std::string BuildWorkingCopy(Run& run, const MessageContext&, const WorkingCopySource& source,
                               const Translation& translation, int64_t& size) override {
    return pv::BuildWorkingCopy(run, source, translation, size);
  }

  void DeliverToMailbox(Run& run, const MessageContext& ctx, const RuleState& state,
                        std::string_view mailbox) override {
    std::string_view sender =
        ctx.senders.empty() ? std::string_view() : ctx.senders.front().address.view();
    pv::DeliverToMailbox(run, mailbox, state.delivered_file, ctx.header.has_from_line, sender);
    if (Listing(run)) {
      pending_.push_back(
          DetailLine("Mailbox", PlaceOfMailbox(run.settings, mailbox).path, ctx, state));
    }
  }

  void DeliverToSpool(Run& run, const MessageContext& ctx, const RuleState& state,
                      std::string_view directory, SpoolLayout layout) override {
    pv::DeliverToSpool(run, directory, layout, state.delivered_file, state.sender_address,
                       state.recipient_address);
    if (Listing(run)) {
      std::string_view kind = layout == SpoolLayout::kQueue ? "Queue" : "Spool";
      pending_.push_back(DetailLine(kind, os::ResolvePath(directory), ctx, state));
    }
  }

  int32_t RunProgram(Run& run, const MessageContext& ctx, const RuleState& state,
                     std::string_view program, const CommandPieces& arguments) override {
    const int32_t status = RunExternalProgram(program, arguments);
    // A program that failed took nothing over: its report says so.
    if (status == 0 && Listing(run)) pending_.push_back(DetailLine("Exec", program, ctx, state));
    return status;
  }

  void PostSemaphore(Run&, const Str& name) override { PostSemaphoreAction(name); }

  void Forward(Run& run, const MessageContext& ctx, const RuleState& state,
               MessageRequest& request, int32_t* result) override {
    if (Listing(run)) pending_.push_back(DetailLine("Forward", request.config_name, ctx, state));
    ProcessMessage(run, request, result);
  }

  void Report(Run& run, const MessageContext&, const ReportedMessage& message,
              std::string_view text, ReportRouter& router) override {
    Reporting reporting(reporting_);
    SendDeliveryErrorReports(run, message, text, router);
  }

  void ReportHeld(Run& run, ReportRouter& router) override {
    Reporting reporting(reporting_);
    SendHeldFailureReports(run, router);
  }

 private:
  // Counts the reports in progress, on every way out.
  class Reporting {
   public:
    explicit Reporting(int& count) : count_(count) { ++count_; }
    ~Reporting() { --count_; }

   private:
    int& count_;
  };

  bool Listing(const Run& run) const { return run.settings.logdetail && reporting_ == 0; }

  std::vector<std::string> pending_;  // detail lines not yet written
  std::vector<size_t> marks_;         // per run in progress: where its lines begin
  int reporting_ = 0;
};

}  // namespace

Deliveries& RealDeliveries() {
  static Deliverers deliverers;
  return deliverers;
}

}  // namespace pv
