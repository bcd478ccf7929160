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

}  // namespace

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
