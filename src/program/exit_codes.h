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

#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// The outcome after -0 has had its say.
Outcome EffectiveOutcome(const RunParameters& params, Outcome outcome);

// The exit code of an outcome (before -0) under a convention.
int ExitCodeFor(const RunParameters& params, ExitConvention convention, Outcome outcome);

// What a run that went its whole way ended with: ok when its ExitResult is
// 0, else the heaviest failure noted (a failed message when none was).
Outcome OutcomeOfRun(const Run& run);

// What a mail server is told of a failure besides the exit code: the class
// of the failure, and its enhanced status code (RFC 3463), which Postfix's
// pipe and local delivery take from the start of the command's output and an
// LMTP reply carries before its text. A 5.x.x code is a permanent failure
// (bounced), a 4.x.x one a temporary failure (deferred and tried again), so
// that the code always agrees with the sysexits exit code of the run.
enum class FailureCause {
  kNone,           // no failure
  kUnknownUser,    // the recipient has no mailbox (5.1.1)
  kMailboxHeld,    // another process held the mailbox for the whole wait, or its lock
                   // could not be had in time (4.2.1)
  kDiskFull,       // the disk, a quota or the file-size limit is full (4.3.1)
  kConfiguration,  // a configuration missing, unreadable or broken, or a usage error (4.3.5)
  kTooLarge,       // the message is larger than a limit allows (5.3.4)
  kOther,          // every other failure (4.3.0)
};

// The cause of an outcome: `error` is the system's error number of a fatal
// error (0 when none), which tells a held mailbox and a full disk from other
// failures of files.
FailureCause CauseOf(Outcome outcome, os::ErrorCode error);

// The enhanced status code of a cause, "5.1.1" ... ("2.0.0" for kNone).
std::string_view EnhancedStatus(FailureCause cause);

// The reply code an LMTP server gives with it: 250, 550, 451, 452, 552.
int ReplyCodeOf(FailureCause cause);

// EX_TEMPFAIL: the mail server keeps the message and tries again.
inline constexpr int kExTempFail = 75;

// The exit codes of --check: no problem found, or some.
inline constexpr int kCheckClean = 0;
inline constexpr int kCheckProblems = 78;  // EX_CONFIG

}  // namespace pv
