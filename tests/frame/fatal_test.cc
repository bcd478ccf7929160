/*
 * Checks the two texts a fatal error carries: a console screen with the program's banner and CRLF
 * line ends, and a log line. The errors are raised through CheckFileError or FatalError, arrive as
 * a thrown FatalExit, and are handed back by Catch so that both texts can be compared. The console
 * explains an error number in words, while the log keeps the number itself.
 */
#include "frame/fatal.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. If nothing is
// thrown, the failure is recorded and an empty FatalExit returned, so the caller's comparisons
// still run.
FatalExit Catch(void (*action)()) {
  try {
    action();
  } catch (const FatalExit& exit) {
    return exit;
  }
  ADD_FAILURE() << "no fatal error";
  return {};
}

TEST(FatalTest, LocationCodeReport) {
  FatalExit exit = Catch([] { CheckFileError("#13", 5); });
  EXPECT_EQ(exit.console,
            "Postvane/2 Version 0.5.9a\r\n\r\nFile error at #13:\r\nPermission denied\r\n");
  EXPECT_EQ(exit.log_text, "FATAL ERROR: File error at #13. Code=5");
}

TEST(FatalTest, DescriptiveLocationIsUsedAsItStands) {
  FatalExit exit = Catch([] { CheckFileError("Cannot open file (2) /in/MAIL.MSG", 2); });
  EXPECT_EQ(exit.console,
            "Postvane/2 Version 0.5.9a\r\n\r\nCannot open file (2) /in/MAIL.MSG\r\n"
            "No such file or directory\r\n");
  EXPECT_EQ(exit.log_text, "FATAL ERROR: Cannot open file (2) /in/MAIL.MSG. Code=2");
}

TEST(FatalTest, EmptyLocationAndUnknownNumberUseTheFallbacks) {
  FatalExit exit = Catch([] { CheckFileError("", 9999); });
  EXPECT_EQ(exit.console,
            "Postvane/2 Version 0.5.9a\r\n\r\nFile error:\r\n <!!!> Error = 9999\r\n\r\n"
            "No help is available for the message ID number requested.\r\n");
  EXPECT_EQ(exit.log_text, "FATAL ERROR: File error. Code=9999");
}

TEST(FatalTest, ZeroCodeReturnsAndPlainFatalError) {
  // Called outside Catch on purpose: code 0 must return, and an exception here would fail the
  // test.
  CheckFileError("#01", 0);
  FatalExit exit = Catch([] { FatalError("Invalid path: /nowhere/"); });
  EXPECT_EQ(exit.console, "Postvane/2 Version 0.5.9a\r\n\r\nInvalid path: /nowhere/\r\n");
  EXPECT_EQ(exit.log_text, "FATAL ERROR: Invalid path: /nowhere/");
}

TEST(FatalTest, SystemTextsOfTheMappedNumbers) {
  EXPECT_EQ(SystemErrorText(112), "No space left on device\r\n");
  EXPECT_EQ(SystemErrorText(32), "Sharing violation\r\n");
  EXPECT_EQ(SystemErrorText(110), "Open failed\r\n");
}

}  // namespace
}  // namespace pv
