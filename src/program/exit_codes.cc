#include "program/exit_codes.h"

#include <iterator>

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
  int reply;  // the LMTP reply code
};

// One row per cause: what a mail server (pipe, local delivery, an LMTP
// client) is told.
constexpr StatusRow kStatuses[] = {
    {FailureCause::kNone, "2.0.0", 250},
    {FailureCause::kUnknownUser, "5.1.1", 550},    // bad destination mailbox address
    {FailureCause::kMailboxHeld, "4.2.1", 451},    // mailbox disabled, not accepting messages
    {FailureCause::kDiskFull, "4.3.1", 452},       // mail system full
    {FailureCause::kConfiguration, "4.3.5", 451},  // system incorrectly configured
    {FailureCause::kTooLarge, "5.3.4", 552},       // message too big for system
    {FailureCause::kOther, "4.3.0", 451},          // other or undefined mail system status
};

const StatusRow& StatusRowOf(FailureCause cause) {
  for (const StatusRow& row : kStatuses) {
    if (row.cause == cause) return row;
  }
  return kStatuses[std::size(kStatuses) - 1];
}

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
  if (error == os::kSharingViolation || error == os::kTimeout) return FailureCause::kMailboxHeld;
  if (error == os::kDiskFull) return FailureCause::kDiskFull;
  return FailureCause::kOther;
}

std::string_view EnhancedStatus(FailureCause cause) { return StatusRowOf(cause).status; }

int ReplyCodeOf(FailureCause cause) { return StatusRowOf(cause).reply; }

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
