// The LMTP command parser: each verb with what it takes, and the refusals a
// client's mistakes get, with their codes.
#include "program/lmtp_command.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

// One input line and the parse expected from it. An error_code of 0 means accepted, with an empty
// error_status. The address field also holds the client name of LHLO. The size fields have
// defaults, so only a row with a valid SIZE spells them out.
struct CommandCase {
  const char* line;
  LmtpVerb verb;
  const char* address;
  int error_code;
  const char* error_status;
  bool has_size = false;
  uint64_t size = 0;
};

TEST(LmtpCommand, EachLineIsTakenApartOrRefusedWithItsCode) {
  // A known MAIL parameter with a bad value gets 501, an unknown one 555; RCPT takes none, so even
  // SIZE gets 555 there. The twenty-digit SIZE is refused because it exceeds the 64-bit maximum of
  // 18446744073709551615. A source route is dropped from the address, while a quoted local part
  // may contain a space and ">". A control character refuses the whole line as kUnknown, even
  // after a valid verb such as NOOP.
  const CommandCase cases[] = {
      {"LHLO client.test", LmtpVerb::kLhlo, "client.test", 0, ""},
      {"lhlo client.test  ", LmtpVerb::kLhlo, "client.test", 0, ""},
      {"LHLO", LmtpVerb::kLhlo, "", 501, "5.5.4"},
      {"LHLO a b", LmtpVerb::kLhlo, "", 501, "5.5.4"},
      {"MAIL FROM:<carol@remote.test>", LmtpVerb::kMail, "carol@remote.test", 0, ""},
      {"mail from:<carol@remote.test>", LmtpVerb::kMail, "carol@remote.test", 0, ""},
      {"MAIL FROM: <carol@remote.test>", LmtpVerb::kMail, "carol@remote.test", 0, ""},
      {"MAIL FROM:<>", LmtpVerb::kMail, "", 0, ""},
      {"MAIL FROM:<a@b> SIZE=4096 BODY=8BITMIME", LmtpVerb::kMail, "a@b", 0, "", true, 4096},
      {"MAIL FROM:<a@b> BODY=7BIT", LmtpVerb::kMail, "a@b", 0, ""},
      {"MAIL FROM:<a@b> BODY=BINARYMIME", LmtpVerb::kMail, "a@b", 501, "5.5.4"},
      {"MAIL FROM:<a@b> SIZE=12x", LmtpVerb::kMail, "a@b", 501, "5.5.4"},
      {"MAIL FROM:<a@b> SIZE=", LmtpVerb::kMail, "a@b", 501, "5.5.4"},
      {"MAIL FROM:<a@b> SIZE=99999999999999999999", LmtpVerb::kMail, "a@b", 501, "5.5.4"},
      {"MAIL FROM:<a@b> SMTPUTF8", LmtpVerb::kMail, "a@b", 555, "5.5.4"},
      {"MAIL FROM:<a@b>junk", LmtpVerb::kMail, "a@b", 501, "5.5.4"},
      {"MAIL FROM:a@b", LmtpVerb::kMail, "", 501, "5.1.7"},
      {"MAIL FROM:<a@b", LmtpVerb::kMail, "", 501, "5.1.7"},
      {"MAIL TO:<a@b>", LmtpVerb::kMail, "", 501, "5.5.4"},
      {"MAIL", LmtpVerb::kMail, "", 501, "5.5.4"},
      {"RCPT TO:<joe@localhost>", LmtpVerb::kRcpt, "joe@localhost", 0, ""},
      {"RCPT TO:<@relay.test,@other.test:joe@localhost>", LmtpVerb::kRcpt, "joe@localhost", 0, ""},
      {"RCPT TO:<\"joe >x\"@localhost>", LmtpVerb::kRcpt, "\"joe >x\"@localhost", 0, ""},
      {"RCPT TO:<%list@localhost>", LmtpVerb::kRcpt, "%list@localhost", 0, ""},
      {"RCPT TO:<>", LmtpVerb::kRcpt, "", 501, "5.1.3"},
      {"RCPT TO:<joe@localhost> SIZE=10", LmtpVerb::kRcpt, "joe@localhost", 555, "5.5.4"},
      {"RCPT TO:<a b@c>", LmtpVerb::kRcpt, "", 501, "5.1.7"},
      {"DATA", LmtpVerb::kData, "", 0, ""},
      {"DATA now", LmtpVerb::kData, "", 501, "5.5.4"},
      {"RSET", LmtpVerb::kRset, "", 0, ""},
      {"NOOP anything", LmtpVerb::kNoop, "", 0, ""},
      {"QUIT", LmtpVerb::kQuit, "", 0, ""},
      {"HELO x", LmtpVerb::kHelo, "", 0, ""},
      {"EHLO x", LmtpVerb::kEhlo, "", 0, ""},
      {"XYZZY", LmtpVerb::kUnknown, "", 500, "5.5.1"},
      {"", LmtpVerb::kUnknown, "", 500, "5.5.1"},
      {"MAILFROM:<a@b>", LmtpVerb::kUnknown, "", 500, "5.5.1"},
      {"NOOP \x01", LmtpVerb::kUnknown, "", 500, "5.5.2"},
      {"RCPT TO:<joe\x7f@localhost>", LmtpVerb::kUnknown, "", 500, "5.5.2"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    const LmtpCommand command = ParseLmtpCommand(c.line);
    EXPECT_EQ(command.verb, c.verb);
    EXPECT_EQ(command.error_code, c.error_code) << command.error_text;
    EXPECT_EQ(command.error_status, c.error_status);
    // The address of a refused line is not compared, so the "a@b" in rows such as SIZE=12x only
    // documents the input.
    if (c.error_code == 0) {
      EXPECT_EQ(command.address, c.address);
    }
    // Checked for refused lines too: a SIZE that fails to parse must leave has_size false and size
    // 0.
    EXPECT_EQ(command.has_size, c.has_size);
    EXPECT_EQ(command.size, c.size);
  }
}

TEST(LmtpCommand, AnAddressLongerThanTheRouterHoldsIsRefusedNotCut) {
  // One character over the limit: 256 is refused and the 255-character prefix accepted, which pins
  // the boundary from both sides. The --recipient option differs, as it shortens a longer value to
  // 255.
  const std::string local(256, 'a');
  EXPECT_EQ(ParseLmtpCommand("RCPT TO:<" + local + ">").error_code, 501);
  EXPECT_EQ(ParseLmtpCommand("RCPT TO:<" + local.substr(0, 255) + ">").error_code, 0);
}

}  // namespace
}  // namespace pv
