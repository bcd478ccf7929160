#include "program/lmtp_replies.h"

#include "program/lmtp_command.h"

namespace pv {

namespace {

struct ReplyRow {
  Outcome outcome;
  os::ErrorCode error;  // 0: any error number
  LmtpReply reply;
};

// The first row that fits is taken.
constexpr ReplyRow kReplies[] = {
    {Outcome::kOk, 0, {250, "2.0.0"}},
    {Outcome::kUnknownRecipient, 0, {550, "5.1.1"}},
    {Outcome::kMessageFailed, 0, {451, "4.3.0"}},
    {Outcome::kUnknownBlock, 0, {451, "4.3.5"}},
    {Outcome::kConfigError, 0, {451, "4.3.5"}},
    {Outcome::kFatalError, os::kDiskFull, {452, "4.3.1"}},
    {Outcome::kFatalError, os::kSharingViolation, {451, "4.2.1"}},
    {Outcome::kFatalError, os::kTimeout, {451, "4.2.1"}},
    {Outcome::kFatalError, 0, {451, "4.3.0"}},
    {Outcome::kUsage, 0, {451, "4.3.0"}},
};

void AppendText(std::string& line, std::string_view text, size_t room) {
  for (char c : text.substr(0, room)) {
    const unsigned char u = static_cast<unsigned char>(c);
    line += u < 32 || u == 127 ? '?' : c;
  }
}

}  // namespace

LmtpReply ReplyForOutcome(Outcome outcome, os::ErrorCode error) {
  for (const ReplyRow& row : kReplies) {
    if (row.outcome == outcome && (row.error == 0 || row.error == error)) return row.reply;
  }
  return {451, "4.3.0"};
}

std::string ReplyLine(int code, std::string_view status, std::string_view text) {
  std::string line = std::to_string(code);
  line += ' ';
  if (!status.empty()) {
    line.append(status);
    line += ' ';
  }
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
