// The LMTP front door (RFC 2033): `postvane --lmtp [options] <Config>`
// serves one client on standard input and output, as a socket unit with
// Accept=yes, inetd or systemd-socket-activate start it per connection.
//
// The client hands over message after message (LHLO, MAIL FROM, RCPT TO,
// DATA, RSET, NOOP, QUIT; PIPELINING, ENHANCEDSTATUSCODES, 8BITMIME and SIZE
// are advertised). After the message's final ".", every accepted recipient
// is routed by itself through <Config> exactly as a command-line run with
// --recipient would route it (RouteForRecipient), and gets its own reply:
// 250 2.0.0 when everything its rules delivered was stored, 4.x.x when the
// mail server should try again, 5.x.x when it should bounce.
//
// What a command-line run gets on standard input is what each recipient's
// run reads here: the envelope line "From " + sender + " " + date made from
// MAIL FROM (MAILER-DAEMON for the null sender), then the message with its
// lines ended by LF and the dots of the transfer removed.
//
// The main configuration is read once per connection and again before a
// transaction when its file changed. Under it the runs follow the mail
// server's conventions (EXITCODES = SYSEXITS): the reply is the mail
// server's notice.
//
// Limits, each answered and never met by growing memory: a command line of
// at most 512 bytes (500 5.5.2), 1,000 recipients per transaction (452
// 4.5.3), 2,000 commands between two messages and 20 refused commands (421
// 4.7.0, the connection ends), MAXMESSAGESIZE (advertised in SIZE; a larger
// SIZE= or message: 552 5.3.4), LMTPTIMEOUT seconds of silence (421 4.4.2).
// A client that goes away before the final "." leaves nothing stored of
// that message. SIGTERM ends the connection with 421 4.3.2 at once when it
// waits for a command, else after the message being received or routed has
// its replies.
#pragma once

#include "settings/run.h"

namespace pv {

inline constexpr size_t kLmtpRecipientLimit = 1000;
inline constexpr int kLmtpCommandsBetweenMessages = 2000;
inline constexpr int kLmtpRefusedCommands = 20;

// Serves the connection until QUIT, the client's end, a limit or SIGTERM.
// The main configuration is loaded already. Returns the exit code: 0.
int ServeLmtp(Run& run);

}  // namespace pv
