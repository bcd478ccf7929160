/*
 * Serves bounded pieces of client input out of one window of the buffer, from begin_ up to end_.
 * Next and NextLines both go through Take, which answers from bytes already held when it can, and
 * otherwise moves the leftover to the front, calls the hook and reads more. A piece points into
 * the buffer and is no copy.
 */
#include "program/client_reader.h"

#include <cstring>

#include "platform/os.h"

namespace pv {

ClientReader::ClientReader(uint32_t timeout_ms, std::function<void()> before_wait)
    : timeout_ms_(timeout_ms), before_wait_(std::move(before_wait)), buffer_(new char[kBufferSize]) {}

ClientReader::Status ClientReader::Next(size_t limit, std::string_view* piece) {
  return Take(limit, false, piece);
}

ClientReader::Status ClientReader::NextLines(std::string_view* piece) { return Take(kBufferSize, true, piece); }

ClientReader::Status ClientReader::Take(size_t limit, bool all_lines, std::string_view* piece) {
  if (limit > kBufferSize) limit = kBufferSize;
  for (;;) {
    const size_t available = end_ - begin_;
    const char* start = buffer_.get() + begin_;
    const size_t looked_at = available < limit ? available : limit;
    const void* lf = all_lines ? memrchr(start, '\n', looked_at) : std::memchr(start, '\n', looked_at);
    if (lf != nullptr || available >= limit) {
      const size_t length = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : limit;
      *piece = std::string_view(start, length);
      begin_ += length;
      return Status::kPiece;
    }
    // Moving the leftover to the front makes room behind it. Here available is below limit, so the
    // read below asks for at least one byte and a zero count never comes from a full buffer.
    if (begin_ > 0) {
      std::memmove(buffer_.get(), start, available);
      begin_ = 0;
      end_ = available;
    }
    if (before_wait_) before_wait_();
    size_t got = 0;
    const os::ErrorCode error = os::ReadFromClient(buffer_.get() + end_, kBufferSize - end_, timeout_ms_, &got);
    if (error == os::kTimeout) return Status::kTimeout;
    if (error == os::kInterrupted) return Status::kInterrupted;
    if (error != 0) return Status::kError;
    if (got == 0) return Status::kClosed;
    end_ += got;
  }
}

}  // namespace pv
