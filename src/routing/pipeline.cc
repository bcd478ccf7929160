#include "routing/pipeline.h"

#include "frame/fatal.h"
#include "message/alias.h"
#include "routing/alias_notes.h"
#include "routing/deliveries.h"
#include "routing/delivery_error.h"
#include "routing/header_analysis.h"
#include "routing/rule_engine.h"

namespace pv {

namespace {

constexpr int kDepthLimit = 4;

// Keeps the nesting depth right on every way out, fatal errors included.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

bool InNoLogList(const Settings& settings, const Str& config) {
  Str upper = UpperStr(config);
  for (const std::string& name : settings.nolog) {
    if (name == upper.view()) return true;
  }
  return false;
}

// The state a per-recipient run starts from. The recipients are not part
// of it: a rule run in per-recipient mode works on its one recipient and
// never changes ctx.recipients, so copying them back before every run
// (a quadratic cost: 20,000 recipients made 400 million copies) would
// restore what is already there.
struct SavedState {
  int64_t message_size = 0;
  bool header_changed = false;
  AddressList senders;
  AnalysedHeader header;
};

void Save(const MessageContext& ctx, SavedState& saved) {
  saved.message_size = ctx.message_size;
  saved.header_changed = ctx.header_changed;
  CopyAddresses(saved.senders, ctx.senders);
  CopyHeader(saved.header, ctx.header);
}

void Restore(MessageContext& ctx, const SavedState& saved) {
  ctx.message_size = saved.message_size;
  ctx.header_changed = saved.header_changed;
  ctx.senders.Clear();
  CopyAddresses(ctx.senders, saved.senders);
  CopyHeader(ctx.header, saved.header);
}

}  // namespace

void ProcessMessage(Run& run, const MessageRequest& request, int32_t* result) {
  DepthGuard depth(run.pipeline_depth);
  if (run.pipeline_depth >= kDepthLimit) {
    if (request.delete_when_done) os::DeleteFile(request.message_file);
    run.log.Write("FATAL ERROR: Recursion limit (4) reached");
    run.reports.nesting_refused = true;
    std::string reason = "block ";
    reason.append(Quoted(request.config_name.view())).append(": FORWARD and reports nested more than three deep");
    run.failures.Note(Outcome::kMessageFailed, reason);
    return;
  }
  if (request.config_name.empty() || request.message_file.empty()) return;
  if (run.pipeline_depth == 1) run.reports.BeginMessage(request.message_file);
  run.reports.blocks.push_back(request.config_name.str());

  MessageContext ctx(request);
  ctx.log_enabled = !request.no_log && !InNoLogList(run.settings, request.config_name);
  AnalyseHeader(run, ctx);
  DetermineEnvelope(ctx);
  QualifySenders(run.settings, ctx);
  ApplyAliasesNoted(run, ctx, run.settings.alias, ctx.recipients);
  ApplyAliasesToHeader(run.settings.alias, ctx);
  ctx.deliveries.EnvelopeChosen(run, ctx);
  ctx.result_code = 0;

  if (!ctx.per_recipient) {
    ctx.route_recipients = &ctx.recipients;
    RunRules(run, ctx);
  } else {
    SavedState saved;
    Save(ctx, saved);
    for (const AddressEntry& recipient : ctx.recipients) {
      Restore(ctx, saved);
      ctx.single_recipient.Clear();
      AddAddressCopy(ctx.single_recipient, recipient);
      ctx.route_recipients = &ctx.single_recipient;
      RunRules(run, ctx);
    }
    ctx.route_recipients = &ctx.recipients;
  }
  if (run.pipeline_depth == 1) ReportUnnoticedLoss(run, ctx);
  if (request.delete_when_done) os::DeleteFile(request.message_file);
  if (result != nullptr) *result = ctx.result_code;
}

}  // namespace pv
