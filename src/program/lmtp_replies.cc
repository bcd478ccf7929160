/*
 * Turns a recipient's outcome into reply codes and formats reply lines, each text cut and cleared
 * of control bytes before its CR LF goes on.
 */
#include "program/lmtp_replies.h"

#include "program/exit_codes.h"
#include "program/lmtp_command.h"

namespace pv {

namespace {

void AppendText(std::string& line, std::string_view text, size_t room) {
  const size_t start = line.size();
  line.append(text.substr(0, room));
  // Starts at the new text: in a multi-line reply the CR LF of earlier lines must stay as they
  // are.
  for (size_t i = start; i < line.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(line[i]);
    if (u < 32 || u == 127) line[i] = '?';
  }
}

}  // namespace

LmtpReply ReplyForOutcome(Outcome outcome, os::ErrorCode error) {
  const FailureCause cause = CauseOf(outcome, error);
  return {ReplyCodeOf(cause), EnhancedStatus(cause)};
}

std::string ReplyLine(int code, std::string_view status, std::string_view text) {
  std::string line = std::to_string(code);
  line += ' ';
  if (!status.empty()) {
    line.append(status);
    line += ' ';
  }
  // The 2 is for CR LF: after "250 2.1.0 " (10 bytes) the text may take 500.
  AppendText(line, text, kLmtpCommandLimit - 2 - line.size());
  line += "\r\n";
  return line;
}

std::string ReplyLines(int code, std::initializer_list<std::string_view> lines) {
  std::string reply;
  size_t left = lines.size();
  for (std::string_view text : lines) {
    reply += std::to_string(code);
    reply += --left == 0 ? ' ' : '-';
    AppendText(reply, text, kLmtpCommandLimit - 6);
    reply += "\r\n";
  }
  return reply;
}

}  // namespace pv
