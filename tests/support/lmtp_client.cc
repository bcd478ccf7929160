/*
 * Talks to a child process over one stream socket that serves as both its standard input and
 * output. Reply and Rest take bytes from a shared buffer that ReadMore fills, so what arrives
 * beyond one reply is kept for the next call. The destructor kills and reaps a child that Wait has
 * not collected.
 */
#include "support/lmtp_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pv::test {

LmtpClient::LmtpClient(const ProcessSpec& spec) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  signal(SIGPIPE, SIG_IGN);
  pid_ = SpawnProcess(spec, pair[1], pair[1]);
  // The child holds its own copy; while this one stayed open, a read here would never see the end
  // of the connection.
  close(pair[1]);
  fd_ = pair[0];
}

LmtpClient::~LmtpClient() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void LmtpClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool LmtpClient::ReadMore(int timeout_ms) {
  if (fd_ < 0 || closed_) return false;
  struct pollfd entry = {fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = read(fd_, chunk, sizeof chunk);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string LmtpClient::Reply(int timeout_ms) {
  for (;;) {
    size_t start = 0;
    for (size_t end = buffer_.find("\r\n"); end != std::string::npos; end = buffer_.find("\r\n", start)) {
      const size_t length = end - start;
      // With 250-A then 250 B, the dash at index 3 continues the reply and the space ends it; a
      // bare 250 ends it too.
      const bool last = length == 3 || (length >= 4 && buffer_[start + 3] == ' ');
      start = end + 2;
      if (last) {
        std::string reply = buffer_.substr(0, start);
        buffer_.erase(0, start);
        return reply;
      }
    }
    if (!ReadMore(timeout_ms)) {
      std::string part = buffer_;
      buffer_.clear();
      return part;
    }
  }
}

std::string LmtpClient::Rest(int timeout_ms) {
  while (ReadMore(timeout_ms)) {
  }
  std::string rest = buffer_;
  buffer_.clear();
  return rest;
}

void LmtpClient::Close() {
  // Only sending ends here; replies can still be read.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void LmtpClient::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int LmtpClient::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the id keeps a later Signal or the destructor from hitting a reused process id.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pv::test
