// Feeds arbitrary bytes to the LMTP command parser, line by line, and checks
// what every command must satisfy: a refusal has one of the refusal codes, an
// accepted MAIL or RCPT has an address the router can hold, and the reply
// made from any text is one line of at most 512 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "program/lmtp_command.h"
#include "program/lmtp_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const pv::LmtpCommand command = pv::ParseLmtpCommand(line);
    if (command.error_code != 0) {
      if (command.error_code != 500 && command.error_code != 501 && command.error_code != 555) std::abort();
      if (command.error_status.size() != 5 || command.error_text.empty()) std::abort();
    } else {
      if (command.verb == pv::LmtpVerb::kUnknown) std::abort();
      if (command.address.size() > 255) std::abort();
      if (command.verb == pv::LmtpVerb::kRcpt && command.address.empty()) std::abort();
      for (char c : command.address) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) std::abort();
      }
    }
    const std::string reply = pv::ReplyLine(451, "4.3.0", line);
    if (reply.size() > pv::kLmtpCommandLimit || reply.find('\n') != reply.size() - 1 ||
        reply.find('\r') != reply.size() - 2) {
      std::abort();
    }
  }
  return 0;
}
