#include "program/exit_codes.h"

namespace pv {

namespace {

struct ExitCodeRow {
  Outcome outcome;
  int os2;       // Weasel mode turns 0 into 2 and 1 into 3
  int sysexits;
  bool message_failure;  // -0 reports it as success
};

constexpr ExitCodeRow kExitCodes[] = {
    {Outcome::kOk, 0, 0, false},
    {Outcome::kUnknownRecipient, 1, 67, true},  // EX_NOUSER
    {Outcome::kMessageFailed, 1, kExTempFail, true},
    {Outcome::kUnknownBlock, 1, kExTempFail, true},
    {Outcome::kConfigError, 3, kExTempFail, false},
    {Outcome::kFatalError, 3, kExTempFail, false},
    {Outcome::kUsage, 3, kExTempFail, false},
};

const ExitCodeRow& RowOf(Outcome outcome) {
  for (const ExitCodeRow& row : kExitCodes) {
    if (row.outcome == outcome) return row;
  }
  return kExitCodes[0];
}

struct StatusRow {
  FailureCause cause;
  std::string_view status;
};

// One row per cause: what a mail server (pipe, local delivery, an LMTP
// client) is told.
constexpr StatusRow kStatuses[] = {
    {FailureCause::kNone, ""},
    {FailureCause::kUnknownUser, "5.1.1"},     // bad destination mailbox address
    {FailureCause::kMailboxHeld, "4.2.1"},     // mailbox disabled, not accepting messages
    {FailureCause::kDiskFull, "4.3.1"},        // mail system full
    {FailureCause::kConfiguration, "4.3.5"},   // system incorrectly configured
    {FailureCause::kTooLarge, "5.3.4"},        // message too big for system
    {FailureCause::kOther, "4.3.0"},           // other or undefined mail system status
};

}  // namespace

FailureCause CauseOf(Outcome outcome, os::ErrorCode error) {
  switch (outcome) {
    case Outcome::kOk:
      return FailureCause::kNone;
    case Outcome::kUnknownRecipient:
      return FailureCause::kUnknownUser;
    case Outcome::kUnknownBlock:
    case Outcome::kConfigError:
    case Outcome::kUsage:
      return FailureCause::kConfiguration;
    case Outcome::kMessageFailed:
    case Outcome::kFatalError:
      break;
  }
  if (error == os::kSharingViolation) return FailureCause::kMailboxHeld;
  if (error == os::kDiskFull) return FailureCause::kDiskFull;
  return FailureCause::kOther;
}

std::string_view EnhancedStatus(FailureCause cause) {
  for (const StatusRow& row : kStatuses) {
    if (row.cause == cause) return row.status;
  }
  return "4.3.0";
}

Outcome EffectiveOutcome(const RunParameters& params, Outcome outcome) {
  return params.zero && RowOf(outcome).message_failure ? Outcome::kOk : outcome;
}

int ExitCodeFor(const RunParameters& params, ExitConvention convention, Outcome outcome) {
  const ExitCodeRow& row = RowOf(EffectiveOutcome(params, outcome));
  if (params.weasel) return row.os2 == 0 ? 2 : 3;
  return convention == ExitConvention::kSysexits ? row.sysexits : row.os2;
}

Outcome OutcomeOfRun(const Run& run) {
  if (run.exit_result == 0) return Outcome::kOk;
  Outcome heaviest = run.failures.Heaviest();
  return heaviest == Outcome::kOk ? Outcome::kMessageFailed : heaviest;
}

}  // namespace pv
