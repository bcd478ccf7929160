/*
 * Prints to standard output what a routing run decides, step by step, where a delivery would
 * otherwise be made: mailbox, spool, program and semaphore steps only produce text. Forwards, and
 * error reports routed under ERRCFG, are passed on to the routing code, which is given the same
 * run. The working copy is really built, and its description is kept in working_copy_ until the
 * TARGET that uses it is told. The journal is opened read-only, once, at the first question about
 * it. EnvelopeChosen has to come first for a message, as it restarts the count of aliases already
 * told.
 */
#include "routing/trace_recorder.h"

#include <utility>

#include "delivery/mailbox.h"
#include "generation/working_copy.h"
#include "platform/os.h"
#include "routing/journal_steps.h"
#include "routing/mailbox_place.h"
#include "routing/pipeline.h"
#include "routing/rule_engine.h"

namespace pv {
namespace {

std::string AddressesText(const AddressList& list) {
  std::string text;
  for (const AddressEntry& entry : list) {
    if (!text.empty()) text += ", ";
    text += entry.address.view();
  }
  return text;
}

// The table follows the order of the enum up to kCharsetWin; a value above that has no entry and
// gives "unknown".
std::string_view CharsetName(Charset charset) {
  static constexpr std::string_view kNames[] = {"CP866", "KOI8-R", "CP1251"};
  return charset <= kCharsetWin ? kNames[charset] : std::string_view("unknown");
}

// The range is tested on both sides because mode is a plain int that indexes the table; anything
// outside it shows as "?".
std::string_view ReportModeName(int mode) {
  static constexpr std::string_view kNames[] = {"NONE", "BODY", "HEADER", "FILE"};
  return mode >= 0 && mode <= kReportFile ? kNames[mode] : std::string_view("?");
}

// Where the translation code came from, in the order that decides it.
std::string TranslationReason(const Settings& settings, const MessageContext& ctx) {
  // A rule's XLAT hides the XLAT setting, while the caller's code and the declared charset are
  // added to whatever stands already. With all four present the text reads "the rule's XLAT and
  // the caller's translation code, the message declares KOI8-R".
  std::string why;
  if (ctx.rule_xlat != kXlatNotSet) {
    why = "the rule's XLAT";
  } else if (settings.xlat != kXlatNotSet) {
    why = "the XLAT setting";
  }
  if (ctx.request.xlat != kXlatNotSet) {
    if (!why.empty()) why += " and ";
    why += "the caller's translation code";
  }
  if (ctx.header.message_charset != kCharsetNone) {
    if (!why.empty()) why += ", ";
    why += "the message declares ";
    why += CharsetName(ctx.header.message_charset);
  }
  return why.empty() ? "nothing asks for one" : why;
}

}  // namespace

TraceRecorder::TraceRecorder(std::string spooldir, std::string private_dir)
    : spooldir_(std::move(spooldir)), private_dir_(std::move(private_dir)) {}

// Puts the line together first and writes it with one call. The indent follows the nesting: depth
// 1 gets none, depth 3 gets eight spaces, so the steps of a nested run stand to the right of the
// run that started it.
void TraceRecorder::Say(const Run& run, std::string_view text) {
  std::string line;
  for (int i = 1; i < run.pipeline_depth; ++i) line += "    ";
  line.append(text);
  line += '\n';
  os::WriteStandardOutput(line);
}

// Replaces each occurrence of the private directory with the spool directory, so that the trace
// names the place a reader knows. The search goes on after the inserted text, not inside it;
// otherwise a spool path that contains the private path would be replaced without end.
std::string TraceRecorder::Shown(std::string_view text) const {
  std::string shown(text);
  for (size_t at = shown.find(private_dir_); at != std::string::npos;
       at = shown.find(private_dir_, at + spooldir_.size())) {
    shown.replace(at, private_dir_.size(), spooldir_);
  }
  return shown;
}

// Tells only the aliases added since the last call for this context. If two of alias_origins were
// told and a rule adds a third, only the third is printed, with the caller's `where` as its
// source. This relies on alias_origins growing at its end only.
void TraceRecorder::SayNewAliases(const Run& run, const MessageContext& ctx, std::string_view where) {
  // A reference, so that the loop moves the stored count itself; the count is kept by the address
  // of the context, which gives a nested message its own.
  size_t& said = aliases_said_[&ctx];
  for (; said < ctx.alias_origins.size(); ++said) {
    const auto& [alias, original] = ctx.alias_origins[said];
    Say(run, "  alias: " + original + " becomes " + alias + " (" + std::string(where) + ")");
  }
}

void TraceRecorder::EnvelopeChosen(Run& run, const MessageContext& ctx) {
  // A context made later can lie at the address of one that is gone. Without this reset its first
  // aliases would count as told and be left out.
  aliases_said_[&ctx] = 0;
  std::string head = "message " + Shown(ctx.request.message_file) + " under block " +
                     ctx.request.config_name.str();
  if (ctx.request.build_mode) head += " (new mail built from its text)";
  Say(run, head);
  if (!ctx.message_id.empty()) Say(run, "  Message-ID: " + ctx.message_id.str());
  Say(run, "  sender: " + AddressesText(ctx.senders) + " (" + std::string(ctx.sender_source) + ")");
  Say(run, "  recipients: " + AddressesText(ctx.recipients) + " (" +
               std::string(ctx.recipient_source) + ")");
  SayNewAliases(run, ctx, "ALIAS of the main configuration");
  if (ctx.per_recipient) Say(run, "  the rules run once for each recipient");
}

void TraceRecorder::RunStarted(Run& run, const MessageContext& ctx) {
  Say(run, "  rule run for " + AddressesText(*ctx.route_recipients));
}

// Tells the outcome of one TARGET line. Reused, dropped and not applied each end with their own
// text; only an applied rule goes on to the list of conditions that held and to the copy that is
// delivered.
void TraceRecorder::TargetReached(Run& run, const MessageContext& ctx, const RuleState& state,
                                  int32_t line, std::string_view value) {
  std::string head = "    line " + IntToStr(line).str() + " TARGET = " + std::string(value) + ": ";
  switch (state.outcome) {
    case TargetOutcome::kReused:
      Say(run, head + "carried out (" + std::string(state.verdict) + ")");
      return;
    case TargetOutcome::kDropped:
      Say(run, head + std::string(state.verdict) + ", nothing is delivered");
      return;
    case TargetOutcome::kNotApplied:
      Say(run, head + "does not apply: " + std::string(state.verdict));
      for (const ConditionNote& note : state.condition_notes) Say(run, "      " + ConditionTraceText(note));
      SayNewAliases(run, ctx, "ALIAS of the rule");
      // The wording of the verdict is what tells that the rule failed after its copy was looked
      // at. Whoever changes that phrase where the verdict is set must change it here too, or the
      // copy line disappears from the trace.
      if (std::string_view(state.verdict).find("copy to deliver") != std::string_view::npos) {
        SayCopy(run, ctx, state);
      }
      return;
    case TargetOutcome::kApplied:
      break;
  }
  Say(run, head + "applies");
  // After a MASQUERADE sender_address already holds the new address, but FROM was matched against
  // the earlier one, so that one is shown here. The new one follows in the MASQUERADE line below.
  Str sender = !state.masquerade_applied.empty() ? state.sender_before_masquerade
                                                 : state.sender_address;
  Say(run, "      FROM " + state.from_patterns.Text() + " matches the sender " + sender.str());
  SayNewAliases(run, ctx, "ALIAS of the rule");
  Say(run, "      TO " + state.to_patterns.Text() + " matches the recipient " +
               (state.matched_recipient != nullptr ? state.matched_recipient->address.str() : "?"));
  // A limit of 0 means that no SIZE is in force, so there is no condition to tell.
  if (ctx.size_limit != 0) {
    Say(run, "      SIZE " + IntToStr(ctx.size_limit).str() + " bytes holds");
  }
  for (const ConditionNote& note : state.condition_notes) Say(run, "      " + ConditionTraceText(note));
  if (!state.masquerade_applied.empty()) {
    Say(run, "      MASQUERADE " + state.masquerade_applied.str() + ": the sender becomes " +
                 state.sender_address.str());
  }
  SayCopy(run, ctx, state);
}

// Has to run before another copy is built, because working_copy_ holds the text of the latest
// build only. The state decides whether that text belongs to this rule: with an empty working_copy
// the message is described as going out as it is.
void TraceRecorder::SayCopy(const Run& run, const MessageContext& ctx, const RuleState& state) {
  if (!state.working_copy.empty()) {
    Say(run, "      " + working_copy_);
    return;
  }
  Say(run, "      no working copy: the message goes out as it is, " + Int64ToStr(ctx.message_size).str() +
               " bytes; no translation (" + TranslationReason(run.settings, ctx) + ")");
}

void TraceRecorder::RunEnded(Run& run, const MessageContext&, std::string_view log_line) {
  if (log_line.empty()) {
    Say(run, "  no log line (-n, NOLOG or a nested run)");
  } else {
    Say(run, "  log line: " + std::string(log_line));
  }
}

WorkingCopy TraceRecorder::BuildWorkingCopy(Run& run, const MessageContext& ctx,
                                            const WorkingCopySource& source,
                                            const Translation& translation, int64_t& size) {
  // The qualified name reaches the free function, which this method's own name hides here. The
  // call comes first because the text below needs the size it fills in.
  WorkingCopy copy = pv::BuildWorkingCopy(run, source, translation, size);
  std::string text = "working copy: " + Int64ToStr(size).str() + " bytes, ";
  if (source.build_mode) {
    text += "a new header and the text as its body";
  } else if (source.header_changed) {
    text += "changed header fields written anew";
  } else {
    text += "the message unchanged";
  }
  if (translation.table == kNoTable) {
    text += "; no translation (" + TranslationReason(run.settings, ctx) + ")";
  } else {
    text += "; translated from ";
    text += CharsetName(TableSource(translation.table));
    text += " to ";
    text += CharsetName(TableTarget(translation.table));
    text += ", labelled charset=";
    text += CharsetLabel(translation.target);
    text += " (" + TranslationReason(run.settings, ctx) + ")";
  }
  // Kept, not printed: the copy is built before the outcome of the rule is told, and SayCopy
  // prints it in its place under the TARGET line.
  working_copy_ = text;
  return copy;
}

// Answers from the recorded deliveries without adding to them. Whatever cannot be read leads to
// kDeliver: an unreadable journal must not make a message look delivered.
JournalVerdict TraceRecorder::AskJournal(Run& run, const MessageContext& ctx, const JournalTarget& target) {
  // The flag is set apart from the pointer so that a failed opening is not tried again at each
  // target; later questions find the null pointer and take the branch for it.
  if (!journal_tried_) {
    journal_tried_ = true;
    journal_ = DeliveryJournal::Open(spooldir_, DeliveryJournal::Access::kReadOnly, run.settings.journaldays,
                                     &journal_why_);
  }
  const std::string what = target.target + " for " + target.recipient;
  // The identity is part of the key for both lookups below, so without it there is nothing to ask.
  if (ctx.marks.identity.empty()) {
    Say(run, "      journal: the message file cannot be read for its identity; " + what +
                 " is delivered as without a journal");
    return JournalVerdict::kDeliver;
  }
  if (journal_ == nullptr) {
    Say(run, "      journal: cannot be read (" + journal_why_ + "); " + what +
                 " is delivered as without it");
    return JournalVerdict::kDeliver;
  }
  const JournalKey key{ctx.marks.identity, target.recipient, target.target, target.occurrence};
  // This question comes before the one about duplicates, so a delivery already recorded for this
  // message is reported as such and not as a duplicate. A "no" only leaves the switch, and the
  // Message-ID is still checked when the target asks for it.
  if (target.journal) {
    switch (journal_->Recorded(key)) {
      case DeliveryJournal::Answer::kYes:
        Say(run, "      journal: " + what + " is recorded for this message: already delivered, skipped");
        return JournalVerdict::kAlreadyDelivered;
      case DeliveryJournal::Answer::kNo:
        Say(run, "      journal: " + what + " is not recorded for this message: delivered, then recorded");
        break;
      case DeliveryJournal::Answer::kFailed:
        Say(run, "      journal: cannot be read (" + journal_->why() + "); " + what +
                     " is delivered as without it");
        // Later targets then take the null branch above. The return must follow at once, since the
        // duplicates check below would use the pointer just cleared.
        journal_.reset();
        return JournalVerdict::kDeliver;
    }
  }
  if (target.duplicates) {
    int64_t when = 0;
    switch (journal_->EarlierCopy(ctx.message_id.view(), target.user, ctx.marks.identity, run.run_id, &when)) {
      case DeliveryJournal::Answer::kYes:
        Say(run, "      duplicates: " + target.user + " had Message-ID " + ctx.message_id.str() + " at " +
                     JournalTime(when) + ": dropped");
        return JournalVerdict::kDuplicate;
      case DeliveryJournal::Answer::kNo:
        Say(run, "      duplicates: " + target.user + " has not had Message-ID " + ctx.message_id.str() +
                     ": kept");
        break;
      // A failed lookup keeps the message: it falls through to kDeliver at the end.
      case DeliveryJournal::Answer::kFailed:
        Say(run, "      duplicates: the journal cannot be read (" + journal_->why() + "); kept");
        journal_.reset();
        break;
    }
  }
  return JournalVerdict::kDeliver;
}

// Explains how a name without a USERS entry led to a mailbox. A "/" in the name marks a folder,
// otherwise it is a subaddress. For a subaddress, a "/" in the resulting mailbox means that
// DETAILFOLDER found a folder: "ann+lists" leading to "ann/lists" does, "ann+lists" leading to
// "ann" does not, and then the missing folder is mentioned only if the setting is on.
void TraceRecorder::MailboxChosen(Run& run, const MessageContext&, std::string_view name,
                                  std::string_view mailbox) {
  const bool folder = name.find('/') != std::string_view::npos;
  std::string text = "      ";
  text += folder ? "folder " : "subaddress ";
  text.append(name).append(": no USERS entry of its own; ");
  if (folder) {
    text += "a folder of the user";
  } else {
    text += "RECIPIENTDELIMITER " + Quoted(run.settings.recipientdelimiter);
    text += mailbox.find('/') != std::string_view::npos ? ", DETAILFOLDER: the user's folder"
            : run.settings.detailfolder                 ? ", DETAILFOLDER: the user has no such folder"
                                                        : "";
  }
  text += " -> mailbox ";
  text.append(mailbox);
  Say(run, text);
}

void TraceRecorder::DeliverToMailbox(Run& run, const MessageContext& ctx, const RuleState&,
                                     std::string_view mailbox) {
  MailboxPlace place = PlaceOfMailbox(run.settings, mailbox);
  std::string text = "      mailbox " + std::string(mailbox) + ": " + std::string(place.layout) + " ";
  text += place.single_file ? "file " : "directory ";
  text += place.path + ", " + std::string(place.entry);
  // The added "From " line is mentioned only when the message has none of its own and the mailbox
  // type is not Maildir.
  if (!ctx.header.has_from_line && run.settings.pop3type != kMaildir) text += " after a \"From \" line";
  Say(run, text);
}

void TraceRecorder::DeliverToSpool(Run& run, const MessageContext&, const RuleState& state,
                                   std::string_view directory, SpoolLayout layout) {
  // File names are appended to dir directly, so the resolved path has to end in a separator. The
  // "n" and "m" in them are printed as they stand, since no file is made and no real name exists.
  std::string dir = os::ResolvePath(directory);
  std::string index_line = state.sender_address.str() + " " + state.recipient_address.str() + " " +
                           dir + "n.MSG";
  switch (layout) {
    case SpoolLayout::kPlain:
      Say(run, "      spool: a new file " + dir + "n.MSG");
      break;
    case SpoolLayout::kSharedIndex:
      Say(run, "      spool: a new file " + dir + "n.MSG and the line \"" + index_line +
                   "\" appended to " + dir + "INDEX.LST");
      break;
    case SpoolLayout::kOwnIndex:
      Say(run, "      spool: a new file " + dir + "n.MSG and a new file " + dir +
                   "m.IDX holding the line \"" + index_line + "\"");
      break;
    case SpoolLayout::kQueue:
      Say(run, "      queue: a new file " + dir + "n.FWD for " + state.sender_address.str() + "(" +
                   state.recipient_address.str() + ")" +
                   (run.settings.dummytoucan ? ", lines beginning with \".\" doubled" : "") +
                   ", then \\SEM32\\WEASEL\\FORWARDMAIL posted");
      break;
  }
}

int32_t TraceRecorder::RunProgram(Run& run, const MessageContext&, const RuleState&,
                                  std::string_view program, const CommandPieces& arguments) {
  std::string command(program);
  if (!arguments.empty()) command += ' ';
  // The pieces are joined without anything between them, so they must carry their own spaces; only
  // the gap after the program name is added here.
  for (const CommandPiece& piece : arguments) command += piece.text;
  Say(run, "      program: " + Shown(command) + " (taken to succeed)");
  // Zero goes back as the program's result, matching the "taken to succeed" in the line above.
  return 0;
}

void TraceRecorder::PostSemaphore(Run& run, const Str& name) {
  Say(run, "      semaphore: " + name.str() + " posted, when its owner waits on it");
}

void TraceRecorder::Forward(Run& run, const MessageContext&, const RuleState&,
                            MessageRequest& request, int32_t* result) {
  // Told before the nested run, so that its lines follow their cause. request.to is dereferenced
  // here and must be set.
  Say(run, "      forward: the working copy is routed again under block " +
               request.config_name.str() + " to " + AddressesText(*request.to));
  ProcessMessage(run, request, result);
  if (*result != 0) Say(run, "      the forward fails, so does this run");
}

// Follows one of three ways: routed under ERRCFG, held back by MAXREPORTS, or named as going
// straight to the postmasters. The counts in run.reports are kept up although nothing is written
// to a mailbox here, so that the limit takes effect in the trace as well.
void TraceRecorder::Report(Run& run, const MessageContext&, const ReportedMessage& message,
                           std::string_view text, ReportRouter& router) {
  const Settings& s = run.settings;
  Say(run, "      report \"" + std::string(text) + "\" (Mail delivering error)");
  if (!s.errcfg.empty() && !message.straight_to_postmasters) {
    // Every copy is a file of its own, routed like any message.
    Say(run, "        routed under block " + s.errcfg.str());
    SendDeliveryErrorReports(run, message, text, router);
    return;
  }
  // Without ERRCFG (or as the report of last resort) the copies go straight
  // into the postmasters' mailboxes, which the trace only names.
  ReportLedger& ledger = run.reports;
  // With MAXREPORTS at 3, the fourth report stops here, as sent is then 3; 0 sets no limit.
  // Reports of last resort and those made while summing up pass regardless.
  if (!message.straight_to_postmasters && s.errpostmaster != kReportNone && s.maxreports != 0 &&
      !ledger.summing_up && ledger.sent >= s.maxreports) {
    Say(run, "        held back: MAXREPORTS reports were sent about this message already; "
             "it is named in one report at the end of the run");
    return;
  }
  if (s.errpostmaster == kReportNone) {
    Say(run, "        no copy to the postmasters (ERRPOSTMASTER = NONE)");
  } else {
    // One report counts once however many postmasters get it: with three of them sent rises by 1
    // and deliveries by 3. A report of last resort does not use up the limit.
    if (!message.straight_to_postmasters) ++ledger.sent;
    for (const std::string& postmaster : s.postmasters) {
      // The mailbox is the part before "@"; without one, find gives npos and substr keeps the
      // whole name.
      std::string_view name = std::string_view(postmaster).substr(0, postmaster.find('@'));
      MailboxPlace place = PlaceOfMailbox(s, name);
      std::string line = "        to postmaster " + postmaster + " (" +
                         std::string(ReportModeName(s.errpostmaster)) + "): straight into " +
                         std::string(place.layout) + (place.single_file ? " file " : " directory ") +
                         place.path;
      if (s.errpostmaster == kReportFile) line += ", the message kept as " + spooldir_ + "BAD/n.MSG";
      Say(run, line);
      ++ledger.deliveries;
    }
  }
  if (s.erruser != kReportNone && s.errcfg.empty()) {
    Say(run, "        no copy to the sender (ERRCFG is empty)");
  }
}

// Belongs at the end of the run, when no more failures can join the held ones; with none held it
// prints nothing.
void TraceRecorder::ReportHeld(Run& run, ReportRouter& router) {
  if (run.reports.held.empty()) return;
  Say(run, "the failures held back by MAXREPORTS are named in one report at the end of the run:");
  SendHeldFailureReports(run, router);  // held only with ERRCFG: routed, not written
}

}  // namespace pv
