// The replies of the LMTP front door: from a recipient's outcome (the
// outcome a command-line run for that one recipient ends with, and the error
// number of a fatal file error) to the reply code and the enhanced status
// code of RFC 3463, through the one table of program/exit_codes that also
// gives the status a pipe of a mail server reads; and the reply line itself.
//
// 2.0.0 everything the recipient's rules delivered was stored; 5.1.1 the
// recipient has no mailbox (bounced); 4.2.1 a mailbox stayed held by another
// writer; 4.3.1 the disk is full; 4.3.5 the configuration (main file, routing
// file, list file, a block it lacks) is in error, or the command line is;
// 4.3.0 any other failure.
// Every 4xx is retried by the mail server, which keeps the message.
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"
#include "settings/run_outcome.h"

namespace pv {

struct LmtpReply {
  int code;
  std::string_view status;  // the enhanced status code, "4.3.0"
};

// The reply for a recipient whose run ended with the outcome; error is the
// error number of a fatal file error (0 for anything else).
LmtpReply ReplyForOutcome(Outcome outcome, os::ErrorCode error);

// One reply line: code, status and text, CR LF. Control bytes of the text
// become "?", and it is cut so that the line stays within 512 bytes.
std::string ReplyLine(int code, std::string_view status, std::string_view text);
// The same for a reply with several lines (LHLO's): each but the last with
// "-" after the code.
std::string ReplyLines(int code, std::initializer_list<std::string_view> lines);

}  // namespace pv
