/*
 * Routes one message for one recipient on a Run that is used again and again, and turns its end,
 * normal or by a fatal error, into a RecipientOutcome, so that the caller can go on.
 */
#include "program/recipient_run.h"

#include <exception>
#include <new>

#include "frame/fatal.h"
#include "program/exit_codes.h"
#include "routing/delivery_error.h"
#include "routing/input_dispatch.h"

namespace pv {

namespace {

RecipientOutcome Fatally(Run& run, const FatalExit& exit) {
  if (!ReadByMailServer(run)) os::WriteStandardOutput(exit.console);
  if (!exit.log_text.empty()) {
    run.log.UseDefaultIfEmpty();
    run.log.Write(exit.log_text);
  }
  return {exit.config_error ? Outcome::kConfigError : Outcome::kFatalError, exit.error, exit.reason};
}

RecipientOutcome FatallyWith(Run& run, std::string_view text) {
  // FatalError throws; catching it here gives plain text the same report and log line as other
  // fatal errors.
  try {
    FatalError(text);
  } catch (const FatalExit& exit) {
    return Fatally(run, exit);
  }
}

}  // namespace

RecipientOutcome RouteForRecipient(Run& run, const std::string& message_file, std::string_view recipient) {
  run.BeginMessage();
  RunParameters& p = run.params;
  // The Run still holds the previous recipient, who must go before this one is added.
  p.to.Clear();
  p.from.Clear();
  AddressEntry entry;
  entry.address = recipient.substr(0, Str::kCapacity);
  p.to.Add(std::move(entry));
  p.filename = message_file;
  // The caller routes the same file for the transaction's other recipients.
  p.kill = false;
  try {
    ProcessCapture(run);
    ReportHeldFailures(run, nullptr);
  } catch (const FatalExit& exit) {
    return Fatally(run, exit);
  } catch (const std::bad_alloc&) {
    return FatallyWith(run, "Not enough memory");
  } catch (const std::exception& error) {
    return FatallyWith(run, error.what());
  }
  // Nothing was thrown, so error stays 0 and the outcome comes from what the run recorded.
  RecipientOutcome result;
  result.outcome = OutcomeOfRun(run);
  if (result.outcome != Outcome::kOk) {
    result.reason = run.failures.Reason(result.outcome);
    if (result.reason.empty()) result.reason = "the message could not be delivered; the log says which";
  }
  return result;
}

}  // namespace pv
