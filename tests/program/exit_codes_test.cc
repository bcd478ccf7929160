// The exit codes of the outcomes where the switches meet the conventions:
// -0 and Weasel mode under both.
#include "program/exit_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace pv {
namespace {

TEST(ExitCodesTest, SwitchesMeetConventions) {
  // Here weasel comes before zero, so a row reads as weasel, zero, convention, outcome and
  // expected code.
  struct Case {
    bool weasel;
    bool zero;
    ExitConvention convention;
    Outcome outcome;
    int code;
  };
  const ExitConvention os2 = ExitConvention::kOs2;
  const ExitConvention sys = ExitConvention::kSysexits;
  // The -0 switch hides an unknown recipient or block, but not a configuration, usage or fatal
  // error: kConfigError stays 75 under sysexits. Weasel mode overrides the convention, so an
  // unknown recipient gives 3 rather than 67.
  const std::vector<Case> cases = {
      {false, false, os2, Outcome::kUnknownBlock, 1},
      {false, false, sys, Outcome::kUnknownBlock, 75},
      {false, false, sys, Outcome::kUnknownRecipient, 67},
      {false, true, sys, Outcome::kUnknownRecipient, 0},
      {false, true, sys, Outcome::kUnknownBlock, 0},
      {false, true, sys, Outcome::kConfigError, 75},
      {false, true, os2, Outcome::kFatalError, 3},
      {true, false, sys, Outcome::kOk, 2},
      {true, false, sys, Outcome::kUnknownRecipient, 3},
      {true, false, sys, Outcome::kFatalError, 3},
      {true, true, os2, Outcome::kMessageFailed, 2},
      {true, true, sys, Outcome::kUsage, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "weasel " << c.weasel << " zero " << c.zero << " sysexits "
                                      << (c.convention == sys) << " outcome " << static_cast<int>(c.outcome));
    RunParameters params;
    params.weasel = c.weasel;
    params.zero = c.zero;
    EXPECT_EQ(ExitCodeFor(params, c.convention, c.outcome), c.code);
  }
}

TEST(ExitCodesTest, TheHeaviestFailureOfARunDecides) {
  pv::Run run;
  EXPECT_EQ(OutcomeOfRun(run), Outcome::kOk);
  // With a nonzero result and no note, the outcome falls back to kMessageFailed.
  run.exit_result = -1;
  EXPECT_EQ(OutcomeOfRun(run), Outcome::kMessageFailed);  // a failure without a note
  run.failures.Note(Outcome::kUnknownRecipient, "first");
  EXPECT_EQ(OutcomeOfRun(run), Outcome::kUnknownRecipient);
  run.failures.Note(Outcome::kUnknownBlock, "block");
  // Noted after the block, yet the block still decides: weight counts, not order. The reason kept
  // for an outcome is its first one, so "second" does not replace "first".
  run.failures.Note(Outcome::kUnknownRecipient, "second");
  EXPECT_EQ(OutcomeOfRun(run), Outcome::kUnknownBlock);
  EXPECT_EQ(run.failures.Reason(Outcome::kUnknownRecipient), "first");
  // Notes of messages that failed do not count once the run's result is 0.
  run.exit_result = 0;
  EXPECT_EQ(OutcomeOfRun(run), Outcome::kOk);
}

// The status code a mail server is told agrees with the exit code: 5.x.x
// only where sysexits says 67 (bounced), 4.x.x wherever it says 75.
TEST(ExitCodesTest, EveryOutcomeHasTheEnhancedStatusOfItsCause) {
  struct Case {
    Outcome outcome;
    os::ErrorCode error;
    const char* status;
  };
  // The error code refines the cause within one outcome: kFatalError gives 4.2.1 for a sharing
  // violation, 4.3.1 for a full disk and 4.3.0 for denied access.
  const std::vector<Case> cases = {
      {Outcome::kOk, 0, "2.0.0"},
      {Outcome::kUnknownRecipient, 0, "5.1.1"},
      {Outcome::kMessageFailed, 0, "4.3.0"},
      {Outcome::kMessageFailed, os::kDiskFull, "4.3.1"},
      {Outcome::kUnknownBlock, 0, "4.3.5"},
      {Outcome::kConfigError, os::kFileNotFound, "4.3.5"},
      {Outcome::kFatalError, os::kSharingViolation, "4.2.1"},
      {Outcome::kFatalError, os::kDiskFull, "4.3.1"},
      {Outcome::kFatalError, os::kAccessDenied, "4.3.0"},
      {Outcome::kUsage, 0, "4.3.5"},
  };
  // Left at its defaults, because -0 or Weasel mode would replace the 67 and 75 compared below.
  RunParameters params;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    const std::string_view status = EnhancedStatus(CauseOf(c.outcome, c.error));
    EXPECT_EQ(status, c.status);
    const int code = ExitCodeFor(params, ExitConvention::kSysexits, c.outcome);
    // Success has no failure code to agree with, and the '2' of its status would wrongly select
    // 75.
    if (c.outcome != Outcome::kOk) {
      EXPECT_EQ(status[0] == '5' ? 67 : 75, code);
    }
  }
  // No outcome in the table leads to this status, so the cause is passed directly.
  EXPECT_EQ(EnhancedStatus(FailureCause::kTooLarge), "5.3.4");
}

}  // namespace
}  // namespace pv
