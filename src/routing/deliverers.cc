// The back end of a real run: every operation calls the deliverer of its
// own, unchanged. With LOGDETAIL on it also collects one line per delivered
// copy and writes them after the "Cfg=" line of the run they belong to.
//
// A nested run that writes no log line of its own (FORWARD, a re-routed
// report) hands its lines to the run around it, so a forwarded copy is
// listed under the line of the message that was forwarded. What a report
// delivers is not listed: the report is a message of its own, and the
// "Stat=Bad" of the line says that one was sent.
#include <memory>
#include <string>
#include <vector>

#include "delivery/delivery_journal.h"
#include "delivery/mailbox.h"
#include "platform/os.h"
#include "delivery/spool.h"
#include "generation/working_copy.h"
#include "routing/alias_notes.h"
#include "routing/deliveries.h"
#include "routing/external_program.h"
#include "routing/journal_steps.h"
#include "routing/mailbox_place.h"
#include "routing/pipeline.h"
#include "routing/rule_engine.h"

namespace pv {
namespace {

// "Dest=" kind ":" where, the stored copy's size, the message's Message-ID
// ("-" without one), the recipient and, when an alias made it, the
// original. The size is that of the file the copy became where it became a
// file of its own (a message directory, a Maildir, a spool, a queue), so a
// layout that leaves the envelope line out does not count it; else that of
// the copy handed over.
std::string DetailLine(std::string_view kind, std::string_view where, const MessageContext& ctx,
                       const RuleState& state, bool own_file) {
  int64_t size = ctx.message_size;
  uint64_t stored = 0;
  uint64_t age = 0;
  if (own_file && os::FileAge(where, &stored, &age) == os::kNoError) size = static_cast<int64_t>(stored);
  std::string line = "Dest=";
  line.append(kind);
  line += ':';
  line.append(where);
  line += " Size=";
  line += Int64ToStr(size).view();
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

  // The HEADER and BODY conditions that decided a rule that applies go into
  // the log after the run's "Cfg=" line; a match that reached the match
  // limit is logged at once.
  void TargetReached(Run& run, const MessageContext&, const RuleState& state, int32_t,
                     std::string_view) override {
    if (state.condition_notes.empty()) return;
    for (const ConditionNote& note : state.condition_notes) {
      if (note.limit_new) run.log.Write(MatchLimitLogLine(note));
    }
    if (state.outcome != TargetOutcome::kApplied) return;
    for (const ConditionNote& note : state.condition_notes) pending_.push_back(ConditionLogLine(note));
  }

  bool SeesEveryTarget() const override { return false; }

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

  JournalVerdict AskJournal(Run& run, const MessageContext& ctx, const JournalTarget& target) override {
    DeliveryJournal* journal = Journal(run, ctx);
    if (journal == nullptr) return JournalVerdict::kDeliver;
    const JournalKey key{ctx.marks.identity, target.recipient, target.target, target.occurrence};
    if (target.journal) {
      const DeliveryJournal::Answer answer = journal->Recorded(key);
      if (answer == DeliveryJournal::Answer::kFailed) return GiveUp(run, journal->why());
      if (answer == DeliveryJournal::Answer::kYes) {
        run.log.Write("Already delivered: " + target.target + " To=" + target.recipient);
        return JournalVerdict::kAlreadyDelivered;
      }
    }
    if (target.duplicates) {
      int64_t when = 0;
      const DeliveryJournal::Answer answer =
          journal->EarlierCopy(ctx.message_id.view(), target.user, ctx.marks.identity, run.run_id, &when);
      if (answer == DeliveryJournal::Answer::kFailed) return GiveUp(run, journal->why());
      if (answer == DeliveryJournal::Answer::kYes) {
        run.log.Write("Duplicate: Message-ID=" + ctx.message_id.str() + " To=" + target.recipient + " user " +
                      target.user + " had it at " + JournalTime(when) + ", dropped");
        return JournalVerdict::kDuplicate;
      }
    }
    return JournalVerdict::kDeliver;
  }

  void Delivered(Run& run, const MessageContext& ctx, const JournalTarget& target) override {
    DeliveryJournal* journal = Journal(run, ctx);
    if (journal == nullptr) return;
    const JournalKey key{ctx.marks.identity, target.recipient, target.target, target.occurrence};
    if (!journal->Record(key, ctx.message_id.view(), target.user, run.run_id)) GiveUp(run, journal->why());
  }

  WorkingCopy BuildWorkingCopy(Run& run, const MessageContext&, const WorkingCopySource& source,
                               const Translation& translation, int64_t& size) override {
    return pv::BuildWorkingCopy(run, source, translation, size);
  }

  void DeliverToMailbox(Run& run, const MessageContext& ctx, const RuleState& state,
                        std::string_view mailbox) override {
    std::string_view sender =
        ctx.senders.empty() ? std::string_view() : ctx.senders.front().address.view();
    const std::string stored =
        pv::DeliverToMailbox(run, mailbox, state.delivered_file, ctx.header.has_from_line, sender);
    if (Listing(run)) {
      const bool own_file = !PlaceOfMailbox(run.settings, mailbox).single_file;
      pending_.push_back(DetailLine("Mailbox", os::ResolvePath(stored), ctx, state, own_file));
    }
  }

  void DeliverToSpool(Run& run, const MessageContext& ctx, const RuleState& state,
                      std::string_view directory, SpoolLayout layout) override {
    const std::string file = pv::DeliverToSpool(run, directory, layout, state.delivered_file,
                                                state.sender_address, state.recipient_address);
    if (Listing(run)) {
      std::string_view kind = layout == SpoolLayout::kQueue ? "Queue" : "Spool";
      pending_.push_back(DetailLine(kind, file, ctx, state, true));
    }
  }

  int32_t RunProgram(Run& run, const MessageContext& ctx, const RuleState& state,
                     std::string_view program, const CommandPieces& arguments) override {
    const int32_t status = RunExternalProgram(program, arguments);
    // A program that failed took nothing over: its report says so.
    if (status == 0 && Listing(run)) pending_.push_back(DetailLine("Exec", program, ctx, state, false));
    return status;
  }

  void PostSemaphore(Run&, const Str& name) override { PostSemaphoreAction(name); }

  void Forward(Run& run, const MessageContext& ctx, const RuleState& state,
               MessageRequest& request, int32_t* result) override {
    if (Listing(run)) pending_.push_back(DetailLine("Forward", request.config_name, ctx, state, false));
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

  // The site's journal, opened when first needed; null when it cannot be
  // used, which is logged once, or when the message has no identity.
  DeliveryJournal* Journal(Run& run, const MessageContext& ctx) {
    if (ctx.marks.identity.empty()) {
      if (!ctx.marks.identity_noted) {
        ctx.marks.identity_noted = true;
        run.log.Write("Journal: not used for this message, its file cannot be read: " +
                      ctx.marks.message_file);
      }
      return nullptr;
    }
    if (journal_spooldir_ != run.settings.spooldir) {
      journal_.reset();
      journal_spooldir_ = run.settings.spooldir;
      std::string why;
      journal_ = DeliveryJournal::Open(run.settings.spooldir, DeliveryJournal::Access::kWrite,
                                       run.settings.journaldays, &why);
      if (journal_ == nullptr) {
        GiveUp(run, why);
      } else if (os::MillisecondCounter() % kExpiryChance == 0) {
        journal_->Expire(kExpiryBatch);
      }
    }
    return journal_.get();
  }

  // Stops using the journal for the rest of the run, and says why.
  JournalVerdict GiveUp(Run& run, const std::string& why) {
    journal_.reset();
    run.log.Write("Journal: not used, delivering without it: " + why);
    return JournalVerdict::kDeliver;
  }

  // One run in kExpiryChance removes up to kExpiryBatch expired entries.
  static constexpr uint32_t kExpiryChance = 16;
  static constexpr int64_t kExpiryBatch = 256;

  std::unique_ptr<DeliveryJournal> journal_;
  std::string journal_spooldir_;  // the SPOOLDIR journal_ was opened (or tried) for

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
