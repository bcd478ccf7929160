// Drives `postvane --lmtp` over a socket pair, one step at a time, as a
// mail server's LMTP client would: send bytes, read whole replies (a reply
// ends with the line whose code is followed by a space), close, wait.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/process_runner.h"

namespace pv::test {

class LmtpClient {
 public:
  // Starts the process of spec (its args should hold --lmtp) on one end of a
  // socket pair; standard error is collected apart.
  explicit LmtpClient(const ProcessSpec& spec);
  ~LmtpClient();

  void Send(const std::string& bytes);
  // The next whole reply, every line with its CR LF; what came before the
  // end of the connection or a wait of timeout_ms (then "" or a part).
  std::string Reply(int timeout_ms = 10000);
  // Everything the server still sends until it closes its end.
  std::string Rest(int timeout_ms = 10000);
  // Closes the client's end (both directions).
  void Close();
  // Sends a signal to the server.
  void Signal(int signal_number);
  // Waits for the server: its exit code, or -1 when a signal ended it.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  bool ReadMore(int timeout_ms);

  int fd_ = -1;
  pid_t pid_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace pv::test
