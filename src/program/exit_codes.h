// The exit code of a run: one table from the run's outcome to the code of
// each convention.
//
// Under OS2 (the default) the codes are the original ones: 0 when no message
// failed, 1 when one did, 3 for the usage screen and every fatal error; in
// Weasel mode 2 for a processed message and 3 for a failed one. Under
// SYSEXITS they are the codes of sysexits.h that mail servers read: 0 when
// every recipient was delivered or handled, 67 (EX_NOUSER, bounced as "user
// unknown") for a recipient named on the command line that has no mailbox,
// and 75 (EX_TEMPFAIL, deferred and retried) for every failure that is not
// the message's own fault. Weasel mode keeps its codes under both. With -0,
// the failures of messages (everything short of a configuration error, a
// fatal error or the usage screen) count as success.
#pragma once

#include "settings/run.h"

namespace pv {

// The outcome after -0 has had its say.
Outcome EffectiveOutcome(const RunParameters& params, Outcome outcome);

// The exit code of an outcome (before -0) under a convention.
int ExitCodeFor(const RunParameters& params, ExitConvention convention, Outcome outcome);

// What a run that went its whole way ended with: ok when its ExitResult is
// 0, else the heaviest failure noted (a failed message when none was).
Outcome OutcomeOfRun(const Run& run);

// EX_TEMPFAIL: the mail server keeps the message and tries again.
inline constexpr int kExTempFail = 75;

// The exit codes of --check: no problem found, or some.
inline constexpr int kCheckClean = 0;
inline constexpr int kCheckProblems = 78;  // EX_CONFIG

}  // namespace pv
