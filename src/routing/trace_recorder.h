// The trace's back end: the rule engine decides as in a real run, and this
// recorder prints, on standard output, what a real run would do with each
// decision instead of doing it.
//
// It prints where the sender and the recipients came from, the aliases that
// replaced recipients, each TARGET line with whether its rule applies and the
// condition that decided it, the masquerade and the translation chosen, the
// working copy's size, and for each target what a real run would write or
// start: the mailbox file or directory in its layout, the spool file and its
// index line, the program's command line with its placeholders filled, the
// semaphore, the FORWARD block (whose nested routing follows, indented), the
// delivery-error report and its receivers, and the run's "Cfg=" line.
//
// It delivers nothing: no mailbox, spool, queue or log is touched, no
// program is started, no semaphore posted. Working copies, body-only copies
// and the report files of ERRCFG are still written, because the engine reads
// them back (a FORWARD routes the working copy again, a SIZE limit needs its
// size): the caller points SPOOLDIR at a private directory of its own for
// that, and the recorder shows names in it as names in the real SPOOLDIR. A
// program is taken to succeed (status 0); whether it would fail the trace
// cannot know. The journal of the real SPOOLDIR is read, never written: the
// trace shows what it says about each target.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "delivery/delivery_journal.h"
#include "routing/deliveries.h"

namespace pv {

class TraceRecorder : public Deliveries {
 public:
  // spooldir: the SPOOLDIR of the configuration; private_dir: the directory
  // that stands in for it during the trace (both end in "/").
  TraceRecorder(std::string spooldir, std::string private_dir);

  // Prints one line, indented by the nesting of the pipeline.
  void Say(const Run& run, std::string_view text);
  // A path as a real run would name it: the private directory shown as SPOOLDIR.
  std::string Shown(std::string_view text) const;

  bool NotesAliases(const Run&) const override { return true; }
  void EnvelopeChosen(Run& run, const MessageContext& ctx) override;
  void RunStarted(Run& run, const MessageContext& ctx) override;
  void TargetReached(Run& run, const MessageContext& ctx, const RuleState& state, int32_t line,
                     std::string_view value) override;
  void RunEnded(Run& run, const MessageContext& ctx, std::string_view log_line) override;

  JournalVerdict AskJournal(Run& run, const MessageContext& ctx, const JournalTarget& target) override;
  void Delivered(Run&, const MessageContext&, const JournalTarget&) override {}

  WorkingCopy BuildWorkingCopy(Run& run, const MessageContext& ctx, const WorkingCopySource& source,
                               const Translation& translation, int64_t& size) override;
  void MailboxChosen(Run& run, const MessageContext& ctx, std::string_view name, std::string_view mailbox) override;
  void DeliverToMailbox(Run& run, const MessageContext& ctx, const RuleState& state,
                        std::string_view mailbox) override;
  void DeliverToSpool(Run& run, const MessageContext& ctx, const RuleState& state,
                      std::string_view directory, SpoolLayout layout) override;
  int32_t RunProgram(Run& run, const MessageContext& ctx, const RuleState& state,
                     std::string_view program, const CommandPieces& arguments) override;
  void PostSemaphore(Run& run, const Str& name) override;
  void Forward(Run& run, const MessageContext& ctx, const RuleState& state, MessageRequest& request,
               int32_t* result) override;
  void Report(Run& run, const MessageContext& ctx, const ReportedMessage& message,
              std::string_view text, ReportRouter& router) override;
  void ReportHeld(Run& run, ReportRouter& router) override;

 private:
  // Prints what the rule delivers: its working copy, or the message itself.
  void SayCopy(const Run& run, const MessageContext& ctx, const RuleState& state);
  // Prints the alias replacements of ctx not printed yet.
  void SayNewAliases(const Run& run, const MessageContext& ctx, std::string_view where);

  std::string spooldir_;
  std::string private_dir_;
  std::string working_copy_;  // what the latest working copy is, for the TARGET line
  std::map<const MessageContext*, size_t> aliases_said_;
  std::unique_ptr<DeliveryJournal> journal_;  // read only
  bool journal_tried_ = false;
  std::string journal_why_;  // why it cannot be read
};

}  // namespace pv
