// The bytes a client sends, in pieces of bounded size: a line up to and
// including its LF, or the first `limit` bytes of a longer one. Memory is
// one fixed buffer, however long a line or a message is.
//
// Before it waits for the client, the reader calls the given hook (which
// sends the replies held back while the client's pipelined commands were
// still in the buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace pv {

class ClientReader {
 public:
  enum class Status {
    kPiece,        // *piece holds the next bytes
    kClosed,       // the client closed its end (bytes of an unended line are dropped)
    kTimeout,      // the client sent nothing for the whole timeout
    kInterrupted,  // a deferred termination signal came while waiting
    kError,        // reading failed
  };

  // The largest piece Next gives.
  static constexpr size_t kBufferSize = 64 * 1024;

  ClientReader(uint32_t timeout_ms, std::function<void()> before_wait);

  // The next piece: the bytes up to and including the next LF when there
  // are at most `limit` of them (limit <= kBufferSize), else the next
  // `limit` bytes. Valid until the next call.
  Status Next(size_t limit, std::string_view* piece);
  // The same for a stream of lines: every whole line already buffered, up
  // to and including the last LF (at least one line; each at most
  // kBufferSize bytes), else what Next(kBufferSize) gives.
  Status NextLines(std::string_view* piece);
  // Puts the last `count` bytes of the piece just given back in front of
  // the bytes still to come.
  void GiveBack(size_t count) { begin_ -= count; }
  // Whether bytes the client sent are waiting in the buffer.
  bool Buffered() const { return begin_ < end_; }

 private:
  // Next's piece, or with all_lines every whole line buffered.
  Status Take(size_t limit, bool all_lines, std::string_view* piece);

  uint32_t timeout_ms_;
  std::function<void()> before_wait_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace pv
