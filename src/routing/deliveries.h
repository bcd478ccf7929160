// The one door through which the rule engine's actions deliver.
//
// The engine decides; a Deliveries back end carries the decision out. A
// real run uses RealDeliveries(), which calls the deliverers (working copy,
// mailbox, spool, program, semaphore, nested pipeline, error report) exactly
// as they are and, with LOGDETAIL on, writes one log line per delivered copy
// after the run's "Cfg=" line. The trace hands the engine a recorder instead,
// which prints what would happen and delivers nothing. The engine calls the
// same operations in the same order for both, so what the trace shows is
// what a real run does.
//
// Every operation is called with the context and rule state of the run that
// asks for it; a back end must not change them (the rule engine owns them).
// Failures behave as the deliverers' own: fatal errors end the run through
// FatalExit, a failed program comes back as its status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/spool.h"
#include "frame/command_tokens.h"
#include "frame/text.h"
#include "generation/error_report.h"
#include "generation/working_copy.h"
#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

struct RuleState;

// What became of one TARGET line.
enum class TargetOutcome {
  kReused,      // carried out with the previous rule's match and working copy
  kApplied,     // the rule was evaluated and applies
  kNotApplied,  // the rule was evaluated and does not apply (RuleState::verdict says why)
  kDropped,     // POP3 to NULL: handled, nothing delivered
};

// A target the delivery journal looks at (routing/journal_steps.h).
struct JournalTarget {
  std::string recipient;  // the address the copy is for
  std::string target;     // kind and place: "Mailbox:joe", "Spool:/var/q/", "Exec:<TARGET value>"
  std::string user;       // the user whose mailbox it is; empty for other targets
  int occurrence = 0;     // how often this message reached the target so far, this one included
  bool journal = false;      // skip it when it is recorded for the message (JOURNAL)
  bool duplicates = false;   // skip it when the user had the Message-ID (DUPLICATES = DROP)
};

// What the journal says about a target before it is carried out.
enum class JournalVerdict {
  kDeliver,           // not recorded, or no journal could be asked
  kAlreadyDelivered,  // recorded for this message: an earlier run stored it
  kDuplicate,         // the user had a message with this Message-ID
};

class Deliveries {
 public:
  virtual ~Deliveries() = default;

  // ---- what the engine tells while it decides; a real run ignores it.

  // Whether every alias replacement is to be noted in ctx.alias_origins.
  virtual bool NotesAliases(const Run& run) const = 0;
  // After the senders and recipients were chosen and aliased.
  virtual void EnvelopeChosen(Run&, const MessageContext&) {}
  // A rule run begins (RouteRecipients is set).
  virtual void RunStarted(Run&, const MessageContext&) {}
  // A TARGET line was reached (RuleState::outcome and verdict say what it
  // came to); called before its action is carried out.
  virtual void TargetReached(Run&, const MessageContext&, const RuleState&, int32_t /*line*/,
                             std::string_view /*value*/) {}
  // Whether TargetReached is to be called for every TARGET line, also one
  // whose rule cannot apply because no FROM pattern matches a sender (with
  // nothing tested but FROM, a real run ignores it); if not, a rule run may
  // pass such rules without walking their lines.
  virtual bool SeesEveryTarget() const { return true; }
  // A POP3 name that is no USERS entry itself came to a user's mailbox: a
  // subaddress ("joe+lists") or a folder of a known user ("joe/Lists").
  virtual void MailboxChosen(Run&, const MessageContext&, std::string_view /*name*/,
                             std::string_view /*mailbox*/) {}
  // The run ends; log_line is its "Cfg=" line, empty when the run logs none.
  virtual void RunEnded(Run& run, const MessageContext& ctx, std::string_view log_line) = 0;

  // ---- the journal.

  // Asks the journal about a target (its identity in ctx.marks is known).
  // The real back end logs a skip and why a journal could not be asked;
  // the trace prints the answer. Neither writes an entry.
  virtual JournalVerdict AskJournal(Run& run, const MessageContext& ctx, const JournalTarget& target) = 0;
  // The target's copy is stored and synced: the real back end records it.
  virtual void Delivered(Run& run, const MessageContext& ctx, const JournalTarget& target) = 0;

  // ---- the deliveries.

  // Makes the working copy for the rule (working_copy.h); sets size.
  virtual WorkingCopy BuildWorkingCopy(Run& run, const MessageContext& ctx,
                                       const WorkingCopySource& source,
                                       const Translation& translation, int64_t& size) = 0;
  // Stores the rule's working copy in one local mailbox.
  virtual void DeliverToMailbox(Run& run, const MessageContext& ctx, const RuleState& state,
                                std::string_view mailbox) = 0;
  // Writes the rule's working copy into a spool directory (a native path
  // ending in the separator).
  virtual void DeliverToSpool(Run& run, const MessageContext& ctx, const RuleState& state,
                              std::string_view directory, SpoolLayout layout) = 0;
  // Runs an EXEC program with its arguments (placeholders filled, file names
  // as pieces of their own); the status of RunExternalProgram.
  virtual int32_t RunProgram(Run& run, const MessageContext& ctx, const RuleState& state,
                             std::string_view program, const CommandPieces& arguments) = 0;
  // Posts a SENDSEM semaphore (the full name).
  virtual void PostSemaphore(Run& run, const Str& name) = 0;
  // Routes the working copy again (FORWARD): the nested ProcessMessage.
  virtual void Forward(Run& run, const MessageContext& ctx, const RuleState& state,
                       MessageRequest& request, int32_t* result) = 0;
  // Sends the delivery-error report about the message.
  virtual void Report(Run& run, const MessageContext& ctx, const ReportedMessage& message,
                      std::string_view text, ReportRouter& router) = 0;
  // At the end of the run: the reports that name the failures held back
  // because MAXREPORTS reports were sent about their message.
  virtual void ReportHeld(Run& run, ReportRouter& router) = 0;
};

// The back end of a real run.
Deliveries& RealDeliveries();

}  // namespace pv
