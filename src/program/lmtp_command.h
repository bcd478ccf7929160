// One command line of an LMTP client (RFC 2033, with the SMTP grammar it
// borrows from RFC 5321), taken apart: the verb, and for MAIL and RCPT the
// address between the angle brackets and the parameters after it.
//
// ParseLmtpCommand never fails: a line it cannot take is a command with a
// syntax error, whose reply code (500 for an unknown verb or a line with a
// control byte, 501 for bad arguments, 555 for an unknown parameter) and
// enhanced status code say what is wrong. It looks at most at the bytes it is
// given and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pv {

enum class LmtpVerb { kUnknown, kLhlo, kMail, kRcpt, kData, kRset, kNoop, kQuit, kHelo, kEhlo, kVrfy, kHelp };

struct LmtpCommand {
  LmtpVerb verb = LmtpVerb::kUnknown;
  // LHLO: the client's name. MAIL: the sender ("" for the null sender <>).
  // RCPT: the recipient (never empty). A source route (<@a,@b:x@y>) is
  // dropped. At most 255 bytes.
  std::string address;
  // MAIL: the SIZE parameter, when given.
  bool has_size = false;
  uint64_t size = 0;
  // 0 when the command is well formed; else the reply code and enhanced
  // status code of the refusal, and what is wrong.
  int error_code = 0;
  std::string_view error_status;
  std::string_view error_text;
};

// The longest command line taken, its line end included (RFC 5321's 512).
inline constexpr size_t kLmtpCommandLimit = 512;

// Takes apart one command line without its line end.
LmtpCommand ParseLmtpCommand(std::string_view line);

}  // namespace pv
