/*
 * Parses one LMTP command line into an LmtpCommand, without any session state. ParseLmtpCommand
 * finds the verb and hands MAIL and RCPT to ParsePathCommand, which takes the address through
 * TakePath and then reads the parameters. A syntax error does not throw: Refused puts the reply
 * code, status and text into the command that is returned, so the caller has to look at the error
 * fields before using the rest.
 */
#include "program/lmtp_command.h"

#include <array>

namespace pv {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only text is folded, so upper must already be in capitals.
bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Upper(text[i]) != upper[i]) return false;
  }
  return true;
}

struct VerbName {
  std::string_view name;
  LmtpVerb verb;
};

constexpr std::array<VerbName, 11> kVerbs = {{
    {"LHLO", LmtpVerb::kLhlo},
    {"MAIL", LmtpVerb::kMail},
    {"RCPT", LmtpVerb::kRcpt},
    {"DATA", LmtpVerb::kData},
    {"RSET", LmtpVerb::kRset},
    {"NOOP", LmtpVerb::kNoop},
    {"QUIT", LmtpVerb::kQuit},
    {"HELO", LmtpVerb::kHelo},
    {"EHLO", LmtpVerb::kEhlo},
    {"VRFY", LmtpVerb::kVrfy},
    {"HELP", LmtpVerb::kHelp},
}};

// The command is passed on with what was parsed so far, such as its verb, beside the error.
LmtpCommand Refused(LmtpCommand command, int code, std::string_view status, std::string_view text) {
  command.error_code = code;
  command.error_status = status;
  command.error_text = text;
  return command;
}

// The address in "<...>" at the start of rest, the brackets and a source
// route taken off; false when there is none. rest is left after the ">".
bool TakePath(std::string_view& rest, std::string& address) {
  if (rest.empty() || rest.front() != '<') return false;
  // Inside quotes a ">" does not end the path, so <"a>b"@x> is one address. A backslash there
  // skips the next character, which keeps an escaped quote from closing the string.
  size_t at = 1;
  bool quoted = false;
  for (; at < rest.size(); ++at) {
    const char c = rest[at];
    if (quoted) {
      if (c == '\\' && at + 1 < rest.size()) {
        ++at;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '>') break;
    else if (c == '<' || c == ' ') return false;
  }
  // The text ran out before a closing ">", perhaps inside an open quote.
  if (at >= rest.size()) return false;
  // For "<@a,@b:u@x> SIZE=5" at is 10: inside becomes "@a,@b:u@x", rest becomes " SIZE=5", and
  // dropping the route leaves "u@x". "<>" gives an empty address and still succeeds.
  std::string_view inside = rest.substr(1, at - 1);
  rest.remove_prefix(at + 1);
  // A source route "@a,@b:" before the mailbox is obsolete and ignored.
  if (!inside.empty() && inside.front() == '@') {
    const size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return false;
    inside.remove_prefix(colon + 1);
  }
  address = std::string(inside);
  return true;
}

// "FROM:" or "TO:" (any case) with the path and the parameters after it.
LmtpCommand ParsePathCommand(LmtpCommand command, std::string_view rest, std::string_view keyword) {
  if (rest.size() < keyword.size() || !EqualsUpper(rest.substr(0, keyword.size()), keyword)) {
    return Refused(command, 501, "5.5.4", "Syntax: MAIL FROM:<address> or RCPT TO:<address>");
  }
  rest.remove_prefix(keyword.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!TakePath(rest, command.address)) {
    return Refused(command, 501, "5.1.7", "Bad address syntax: the address goes in angle brackets");
  }
  if (command.address.size() > 255) return Refused(command, 501, "5.1.7", "Address too long");
  const bool mail = command.verb == LmtpVerb::kMail;
  // MAIL may have an empty address, the null sender of bounce messages; a recipient may not.
  if (!mail && command.address.empty()) return Refused(command, 501, "5.1.3", "Empty recipient address");
  // The parameters: "KEY=value" words separated by spaces.
  while (!rest.empty()) {
    // A parameter must be set off by a space: "<a@x>SIZE=5" is refused, while trailing spaces
    // alone are accepted.
    if (rest.front() != ' ') return Refused(command, 501, "5.5.4", "Syntax error after the address");
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    // For the last word end is npos, which substr accepts but remove_prefix does not.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    const size_t equals = word.find('=');
    std::string_view key = word.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    if (mail && EqualsUpper(key, "SIZE") && equals != std::string_view::npos) {
      // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
      // the sum below cannot overflow.
      if (value.empty() || value.size() > 19) return Refused(command, 501, "5.5.4", "Bad SIZE value");
      uint64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Refused(command, 501, "5.5.4", "Bad SIZE value");
        size = size * 10 + static_cast<uint64_t>(c - '0');
      }
      // Tells SIZE=0 from no SIZE at all. A repeated SIZE overwrites the earlier one.
      command.has_size = true;
      command.size = size;
    } else if (mail && EqualsUpper(key, "BODY") && equals != std::string_view::npos) {
      if (!EqualsUpper(value, "7BIT") && !EqualsUpper(value, "8BITMIME")) {
        return Refused(command, 501, "5.5.4", "BODY takes 7BIT or 8BITMIME");
      }
    } else {
      return Refused(command, 555, "5.5.4", "Parameter not supported");
    }
  }
  return command;
}

}  // namespace

LmtpCommand ParseLmtpCommand(std::string_view line) {
  LmtpCommand command;
  // Tabs, CR and LF are refused as well, so the line has to come without its line end. The
  // unsigned cast lets bytes from 128 up pass.
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return Refused(command, 500, "5.5.2", "Control character in the command");
  }
  const size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  for (const VerbName& entry : kVerbs) {
    if (EqualsUpper(word, entry.name)) command.verb = entry.verb;
  }
  switch (command.verb) {
    case LmtpVerb::kUnknown:
      return Refused(command, 500, "5.5.1", "Command not recognized");
    case LmtpVerb::kLhlo:
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
      // Only trailing spaces were trimmed, so a second space before the host name is refused too.
      if (rest.empty() || rest.find(' ') != std::string_view::npos || rest.size() > 255) {
        return Refused(command, 501, "5.5.4", "Syntax: LHLO hostname");
      }
      command.address = std::string(rest);
      return command;
    case LmtpVerb::kMail:
      return ParsePathCommand(command, rest, "FROM:");
    case LmtpVerb::kRcpt:
      return ParsePathCommand(command, rest, "TO:");
    case LmtpVerb::kData:
    case LmtpVerb::kRset:
    case LmtpVerb::kQuit:
      // "DATA " with one trailing space leaves rest empty and passes; "DATA x" does not.
      if (!rest.empty()) return Refused(command, 501, "5.5.4", "No parameters allowed");
      return command;
    // Whatever follows these verbs is ignored and not reported as an error.
    case LmtpVerb::kNoop:
    case LmtpVerb::kHelp:
    case LmtpVerb::kVrfy:
    case LmtpVerb::kHelo:
    case LmtpVerb::kEhlo:
      return command;
  }
  return command;
}

}  // namespace pv
