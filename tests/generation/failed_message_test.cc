/*
 * Checks the closing section of an error report, the one that shows the failed message, as
 * WriteFailedMessageSection writes it to an open file. The Section helper stores a message, lets
 * the function write a report and returns the bytes, so layouts are compared exactly. The mode
 * chooses between whole message, header alone and bare copy, and usemime chooses between text set
 * off by rulers and an attached MIME part. The last two tests call the function directly, to see a
 * missing message and a failing output end in FatalExit.
 */
#include "generation/failed_message.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

const std::string kRuler = "------------------------\r\n";
const std::string kTrailer = " * Postvane/2 Version 0.5.9a\r\n";
const std::string kHeader = "From: a@b.test\r\nSubject: s\r\n";
// Built from kHeader and so defined after it: namespace-scope objects of one file are initialised
// in the order of their definitions.
const std::string kMessage = kHeader + "\r\nbody 1\r\nbody 2\r\n";

class FailedMessageTest : public ::testing::Test {
 protected:
  // The section written for a message with the given bytes.
  std::string Section(const std::string& message, ReportMode mode, bool has_from_line = false) {
    dir_.Write("message", message);
    std::string out = dir_.At("report");
    {
      os::File file;
      // Replacing matters because several tests call the helper repeatedly, and a shorter section
      // must not keep the tail of a longer one.
      EXPECT_EQ(file.Open(out, os::kAccessWriteOnly | os::kShareDenyWrite,
                          os::OpenAction::kReplaceOrCreate),
                0u);
      std::string path = dir_.At("message");
      FailedMessageSection section;
      section.message_file = path;
      section.has_from_line = has_from_line;
      section.mode = mode;
      // A fixed boundary lets the expected MIME text be written out literally.
      section.boundary = "PV0123456789ABCDEF.KoLiBrIk/here.test";
      WriteFailedMessageSection(settings_, file, section);
      file.Close();
    }
    return dir_.Read("report");
  }

  test::TempDir dir_;
  Settings settings_;
};

struct LayoutCase {
  bool usemime;
  ReportMode mode;
  std::string expected;
};

// In the plain layouts the trailer follows the second ruler, whereas in the MIME layouts it stands
// before the attached part. FILE mode gives the same bare message with usemime on or off.
TEST_F(FailedMessageTest, EveryLayoutWrapsTheMessageExactly) {
  const std::string opening =
      "\r\n--PV0123456789ABCDEF.KoLiBrIk/here.test\r\nContent-Type: message/rfc822\r\n\r\n";
  const std::string closing = "\r\n--PV0123456789ABCDEF.KoLiBrIk/here.test--\r\n";
  const LayoutCase cases[] = {
      {false, kReportBody,
       "\r\nOriginal message:\r\n" + kRuler + kMessage + kRuler + "\r\n" + kTrailer},
      {false, kReportHeader,
       "\r\nOriginal message header:\r\n" + kRuler + kHeader + kRuler + "\r\n" + kTrailer},
      {true, kReportBody,
       "\r\nSee original message in next part..\r\n\r\n" + kTrailer + opening + kMessage + closing},
      // The header part ends without the empty line; the closing's own CR LF
      // makes the empty line before the final boundary.
      {true, kReportHeader,
       "\r\nSee original message header in next part..\r\n\r\n" + kTrailer + opening + kHeader +
           closing},
      {true, kReportFile, kMessage},
      {false, kReportFile, kMessage},
  };
  for (const LayoutCase& c : cases) {
    settings_.usemime = c.usemime;
    EXPECT_EQ(Section(kMessage, c.mode), c.expected) << "mime " << c.usemime << " mode " << c.mode;
  }
}

struct CopyCase {
  const char* name;
  std::string message;
  // Number of lines dropped from the top when the message begins with RMAIL.EXE in either letter
  // case.
  int envelope_lines;
  std::string copied;  // what FILE mode writes
};

// FILE mode puts nothing around the message, so the output is the copy itself. The envelope length
// comes from the setting alone: with five envelope lines and a setting of 6, the From line is
// dropped as well.
TEST_F(FailedMessageTest, CopiedMessage) {
  const std::string long_line = "X-Long: " + std::string(300, 'y');
  // In the case of mixed line ends, the lone CR ends "B: 2" and the CR LF after it is the empty
  // line that closes the header. From there on the bytes are copied untouched, so the later LF and
  // CR stay as they are.
  const CopyCase cases[] = {
      {"five-line envelope", "RMAIL.EXE\r\n-f\r\na@b.test\r\n-t\r\nc@d.test\r\n" + kMessage, 5,
       kMessage},
      {"six-line envelope in small letters",
       "rmail.exe\r\n-f\r\na@b.test\r\n-t\r\nc@d.test\r\n-x\r\n" + kMessage, 6, kMessage},
      {"the envelope length is the setting's",
       "RMAIL.EXE\r\n-f\r\na@b.test\r\n-t\r\nc@d.test\r\n" + kMessage, 6,
       "Subject: s\r\n\r\nbody 1\r\nbody 2\r\n"},
      {"a blank before RMAIL.EXE is no envelope", " RMAIL.EXE\r\n" + kMessage, 5,
       " RMAIL.EXE\r\n" + kMessage},
      {"header line ends become CR LF, body ends stay",
       "A: 1\nB: 2\r\r\nbody\nline\n\rlast", 5, "A: 1\r\nB: 2\r\n\r\nbody\nline\n\rlast"},
      {"long header lines stay whole", long_line + "\r\n" + kMessage, 5,
       long_line + "\r\n" + kMessage},
      {"empty message is one empty line", "", 5, "\r\n"},
      {"header without body", "A: 1\r\nB: 2", 5, "A: 1\r\nB: 2\r\n"},
      {"body beyond one buffer", kHeader + "\r\n" + std::string(200000, 'z'), 5,
       kHeader + "\r\n" + std::string(200000, 'z')},
  };
  for (const CopyCase& c : cases) {
    settings_.rmail_envelope_lines = c.envelope_lines;
    EXPECT_EQ(Section(c.message, kReportFile), c.copied) << c.name;
  }
}

// A leading envelope line is the envelope, not the header's first line: the
// attached copy begins with the header (a mail reader finds it there), the
// saved copy keeps the message as it arrived.
TEST_F(FailedMessageTest, EnvelopeFromLineIsLeftOutOfTheAttachedCopyButKeptInTheSavedCopy) {
  const std::string message = "From a@b.test Mon Dec  7 09:05:03 2026\r\n" + kMessage;
  EXPECT_EQ(Section(message, kReportBody, true),
            "\r\nOriginal message:\r\n" + kRuler + kMessage + kRuler + "\r\n" + kTrailer);
  EXPECT_EQ(Section(message, kReportHeader, true),
            "\r\nOriginal message header:\r\n" + kRuler + kHeader + kRuler + "\r\n" + kTrailer);
  EXPECT_EQ(Section(message, kReportFile, true), message);
  // The mark follows the header analysis, not the text of the first line.
  EXPECT_EQ(Section(message, kReportFile, false), message);
  // A first line that already fills a bounded string keeps all of it.
  const std::string full = std::string(255, 'F') + "\r\n" + kMessage;
  EXPECT_EQ(Section(full, kReportBody, true),
            "\r\nOriginal message:\r\n" + kRuler + ">" + full + kRuler + "\r\n" + kTrailer);
}

// Body bytes are copied without an added line end, so "last" and the ruler share a line. A header
// that breaks off gets its CR LF, as the case "header without body" above shows.
TEST_F(FailedMessageTest, BodyWithoutFinalLineEndRunsIntoTheRuler) {
  EXPECT_EQ(Section(kHeader + "\r\nlast", kReportBody),
            "\r\nOriginal message:\r\n" + kRuler + kHeader + "\r\nlast" + kRuler + "\r\n" +
                kTrailer);
}

// The single empty line that FILE mode writes for an empty message appears here too, between the
// rulers.
TEST_F(FailedMessageTest, EmptyMessageInAReport) {
  EXPECT_EQ(Section("", kReportBody),
            "\r\nOriginal message:\r\n" + kRuler + "\r\n" + kRuler + "\r\n" + kTrailer);
}

TEST_F(FailedMessageTest, MissingMessageIsFatal) {
  // Left unopened on purpose: the expected error names the message, so the failure has to come
  // from opening that and not from the output.
  os::File file;
  std::string missing = dir_.At("missing");
  FailedMessageSection section;
  section.message_file = missing;
  try {
    WriteFailedMessageSection(settings_, file, section);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.log_text, "FATAL ERROR: Cannot open file (8) " + missing + ". Code=110");
  }
}

TEST_F(FailedMessageTest, LeadInErrorIsReportedWithTheFirstLine) {
  dir_.Write("message", kMessage);
  // On Linux this device can be opened, but each write to it fails for lack of space. As the
  // message itself exists, the error can only come from the output side.
  os::File full;
  ASSERT_EQ(full.Open("/dev/full", os::kAccessWriteOnly | os::kShareDenyNone,
                      os::OpenAction::kOpenExisting),
            0u);
  std::string path = dir_.At("message");
  FailedMessageSection section;
  section.message_file = path;
  section.mode = kReportBody;
  try {
    WriteFailedMessageSection(settings_, full, section);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.log_text, "FATAL ERROR: File error at #17. Code=112");
  }
}

}  // namespace
}  // namespace pv
