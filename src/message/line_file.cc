#include "message/line_file.h"

#include <cstring>
#include <cstdint>
#include <utility>

#include "message/charset.h"
#include "message/held_message.h"

namespace pv {

namespace {

thread_local char* g_spare_buffer = nullptr;

// Frees the kept buffer when the thread ends.
struct SpareBufferOwner {
  ~SpareBufferOwner() {
    delete[] g_spare_buffer;
    g_spare_buffer = nullptr;
  }
};

char* NewLineFileBuffer() {
  static thread_local SpareBufferOwner owner;
  (void)owner;
  char* buffer = g_spare_buffer;
  g_spare_buffer = nullptr;
  return buffer != nullptr ? buffer : new char[LineFile::kBufferSize];
}

}  // namespace

void LineFile::BufferRelease::operator()(char* buffer) const {
  if (g_spare_buffer == nullptr) {
    g_spare_buffer = buffer;
  } else {
    delete[] buffer;
  }
}

os::ErrorCode LineFile::Open(std::string_view name, uint32_t mode) {
  if (mode == kDefaultMode) mode = os::kDefaultOpenMode;
  if ((mode & os::kShareMask) == 0) mode |= os::kShareDenyNone;
  buffer_.reset();
  held_ = nullptr;
  source_.reset();
  table_ = kNoTable;
  if (const HeldMessage* held = HeldMessage::Find(name); held != nullptr && held->copy()) {
    auto source = std::make_unique<LineFile>();
    last_result_ = source->Open(held->source(), kReaderMode);
    if (last_result_ == 0) last_result_ = source->Restrict(held->copy_from(), held->copy_to());
    if (last_result_ != 0) return last_result_;
    held_ = held->bytes().data();
    held_size_ = held->bytes().size();
    Start();
    size_at_open_ = held_size_ + (source->size_at_open_ - source->raw_offset_);
    source_ = std::move(source);
    table_ = held->copy_table();
    return 0;
  }
  if (const HeldMessage* held = HeldMessage::Find(name); held != nullptr && held->in_file()) {
    last_result_ = held->open_file() != nullptr ? file_.ReopenOf(*held->open_file()) : file_.ReopenStandardInput();
    file_.TakeError();
    if (last_result_ != 0) return last_result_;
    Start();
    size_at_open_ = file_.SizeAtOpen() < held->size() ? file_.SizeAtOpen() : held->size();
    return 0;
  }
  if (const HeldMessage* held = HeldMessage::Find(name)) {
    held_ = held->bytes().data();
    held_size_ = held->bytes().size();
    last_result_ = 0;
    Start();
    size_at_open_ = held_size_;
    return 0;
  }
  last_result_ = file_.Open(name, mode | os::kRegularOnly, os::OpenAction::kOpenExisting);
  file_.TakeError();
  if (last_result_ != 0) return last_result_;
  Start();
  // No size known: the copies go on to the end of the reads.
  size_at_open_ = file_.SizeAtOpen();
  return 0;
}

os::ErrorCode LineFile::Restrict(uint64_t from, uint64_t to) {
  if (to < size_at_open_) size_at_open_ = to;
  if (from > size_at_open_) from = size_at_open_;
  if (from != 0 && held_ == nullptr) {
    last_result_ = file_.Seek(from);
    file_.TakeError();
    if (last_result_ != 0) return last_result_;
  }
  raw_offset_ = from;
  return 0;
}

void LineFile::Adopt(os::File file) {
  held_ = nullptr;
  source_.reset();
  table_ = kNoTable;
  file_ = std::move(file);
  file_.TakeError();
  last_result_ = 0;
  Start();
  size_at_open_ = UINT64_MAX;
}

void LineFile::Start() {
  bare_ending_ = false;
  position_ = 0;
  count_ = 0;
  raw_offset_ = 0;
  ended_ = false;
  buffer_.reset(NewLineFileBuffer());
}

// Reads into the buffer from `offset` on; count_ becomes the bytes read.
os::ErrorCode LineFile::Fill(size_t offset) {
  if (!buffer_) return count_ = 0, os::kInvalidHandle;
  // A file read to its end is not asked again.
  if (ended_) return count_ = 0, 0;
  size_t got = 0;
  os::ErrorCode e = ReadSource(buffer_.get() + offset, kBufferSize - offset, &got);
  count_ = got;
  raw_offset_ += got;
  if (e == 0 && got == 0) ended_ = true;
  // A short read that reached the size the file had at its opening is its
  // end: no further read to hear so.
  if (e == 0 && got < kBufferSize - offset && size_at_open_ != UINT64_MAX && raw_offset_ >= size_at_open_) {
    ended_ = true;
  }
  return e;
}

os::ErrorCode LineFile::ReadSource(char* into, size_t size, size_t* got) {
  if (source_ != nullptr && raw_offset_ >= held_size_) {
    // A copy's range: read once into the caller's buffer, translated there.
    os::ErrorCode e = source_->ReadRaw(into, size, got);
    if (table_ != kNoTable) TranslateBytes(table_, into, *got);
    return e;
  }
  if (held_ == nullptr) {
    os::ErrorCode e = file_.Read(into, size, got);
    file_.TakeError();
    return e;
  }
  const uint64_t left = raw_offset_ < held_size_ ? held_size_ - raw_offset_ : 0;
  *got = left < size ? static_cast<size_t>(left) : size;
  std::memcpy(into, held_ + raw_offset_, *got);
  return 0;
}

namespace {

struct StrSink {
  Str& line;
  bool cut = false;
  char first_dropped = 0;
  void Append(const char* bytes, size_t n) {
    if (!cut && line.size() + n > Str::kCapacity) {
      cut = true;
      first_dropped = bytes[Str::kCapacity - line.size()];
    }
    line += std::string_view(bytes, n);
  }
};

// The first LF or CR at or after j and before last; last when there is none.
// Eight bytes at a time while they hold neither.
size_t FindLineEnd(const char* data, size_t j, size_t last) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; j + 8 <= last; j += 8) {
    uint64_t word;
    std::memcpy(&word, data + j, 8);
    const uint64_t lf = word ^ (kOnes * '\n');
    const uint64_t cr = word ^ (kOnes * '\r');
    if ((((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHigh) break;  // a byte of either is zero
  }
  while (j < last && data[j] != '\n' && data[j] != '\r') ++j;
  return j;
}

struct StringSink {
  std::string& line;
  void Append(const char* bytes, size_t n) { line.append(bytes, n); }
};

}  // namespace

template <typename Sink>
os::ErrorCode LineFile::ScanLine(Sink& sink) {
  last_result_ = 0;
  if (count_ == 0) {
    position_ = 0;
    os::ErrorCode e = Fill(0);
    if (e != 0) return last_result_ = e;
    if (count_ == 0) return 0;
  }
  for (;;) {
    // The last buffered byte is never examined here: a terminator may be a
    // pair whose second byte is still in the file.
    const char* data = buffer_.get();
    size_t start = position_;
    size_t last = position_ + count_ - 1;  // exclusive end of the scan
    const size_t j = FindLineEnd(data, start, last);
    sink.Append(data + start, j - start);
    if (j < last) {
      char c = data[j];
      char next = data[j + 1];
      size_t used = j - start;
      if ((c == '\n' && next == '\r') || (c == '\r' && next == '\n')) {
        bare_ending_ = (c == '\n');
        position_ = j + 2;
        count_ -= used + 2;
      } else {
        bare_ending_ = true;
        position_ = j + 1;
        count_ -= used + 1;
      }
      return 0;
    }
    // One unread byte is left: carry it to the front and read on behind it.
    char carried = data[last];
    buffer_[0] = carried;
    position_ = 0;
    os::ErrorCode e = Fill(1);
    if (e != 0) return last_result_ = e;
    count_ += 1;
    if (count_ == 1) {
      if (carried == '\r' || carried == '\n') {
        bare_ending_ = true;
      } else {
        sink.Append(&carried, 1);
      }
      count_ = 0;
      position_ = 0;
      return 0;
    }
  }
}

os::ErrorCode LineFile::ReadLine(Str& line) {
  line.clear();
  StrSink sink{line};
  os::ErrorCode e = ScanLine(sink);
  line_cut_ = sink.cut;
  first_dropped_ = sink.first_dropped;
  return e;
}

os::ErrorCode LineFile::ReadLine(std::string& line) {
  line.clear();
  StringSink sink{line};
  return ScanLine(sink);
}

bool LineFile::AtEnd() {
  if (count_ != 0) return false;
  position_ = 0;
  last_result_ = Fill(0);
  if (last_result_ != 0) return false;
  return count_ == 0;
}

os::ErrorCode LineFile::WriteText(std::string_view text) {
  if (text.size() + position_ >= kBufferSize) {
    if (position_ != 0) {
      last_result_ = file_.Write(buffer_.get(), position_);
      file_.TakeError();
    }
    position_ = 0;
    if (text.size() >= kBufferSize) {
      // A text that does not fit the buffer at all goes straight out.
      os::ErrorCode e = file_.Write(text.data(), text.size());
      file_.TakeError();
      if (e != 0) last_result_ = e;
      return last_result_;
    }
  }
  std::memcpy(buffer_.get() + position_, text.data(), text.size());
  position_ += text.size();
  return last_result_;
}

os::ErrorCode LineFile::Flush() {
  if (position_ != 0) {
    last_result_ = file_.Write(buffer_.get(), position_);
    file_.TakeError();
    position_ = 0;
  }
  return last_result_;
}

os::ErrorCode LineFile::Close() {
  last_result_ = held_ != nullptr && !file_.IsOpen() ? 0 : file_.Close();
  held_ = nullptr;
  source_.reset();
  file_.TakeError();
  buffer_.reset();
  position_ = 0;
  count_ = 0;
  return last_result_;
}

os::ErrorCode LineFile::QuerySize(uint64_t& size) {
  if (source_ != nullptr) {
    size = size_at_open_;
    return last_result_ = 0;
  }
  if (held_ != nullptr) {
    size = held_size_;
    return last_result_ = 0;
  }
  last_result_ = file_.Size(&size);
  file_.TakeError();
  return last_result_;
}

size_t LineFile::RawLimit(size_t maximum) const {
  if (raw_offset_ >= size_at_open_) return 0;
  return size_at_open_ - raw_offset_ < maximum ? static_cast<size_t>(size_at_open_ - raw_offset_)
                                               : maximum;
}

os::ErrorCode LineFile::ReadRaw(char* into, size_t size, size_t* got) {
  size = RawLimit(size);
  *got = 0;
  if (size == 0) return 0;
  os::ErrorCode e = ReadSource(into, size, got);
  raw_offset_ += *got;
  return e;
}

os::ErrorCode LineFile::ReadBlock(size_t maximum, size_t& length) {
  if (maximum > kBufferSize) maximum = kBufferSize;
  maximum = RawLimit(maximum);
  if (maximum == 0) {
    length = 0;
    position_ = 0;
    count_ = 0;
    return 0;
  }
  os::ErrorCode e = ReadSource(buffer_.get(), maximum, &length);
  position_ = 0;
  count_ = 0;
  raw_offset_ += length;
  return e;
}

os::ErrorCode LineFile::CopyBlock(os::File& out, size_t maximum, size_t& length) {
  position_ = 0;
  count_ = 0;
  maximum = RawLimit(maximum);
  if (maximum == 0) {
    length = 0;
    return 0;
  }
  os::ErrorCode e;
  if (source_ != nullptr && raw_offset_ >= held_size_ && table_ == kNoTable) {
    e = source_->CopyBlock(out, maximum, length);
  } else if (source_ != nullptr && raw_offset_ >= held_size_) {
    if (maximum > kBufferSize) maximum = kBufferSize;
    e = ReadSource(buffer_.get(), maximum, &length);
    if (e == 0 && length != 0) e = out.Write(buffer_.get(), length);
    if (e != 0) length = 0;
  } else if (held_ != nullptr) {
    // Held bytes go out in one write, straight from memory (of a copy: its
    // head, up to where the source's range begins).
    if (source_ != nullptr && maximum > held_size_ - raw_offset_) {
      maximum = static_cast<size_t>(held_size_ - raw_offset_);
    }
    length = maximum;
    e = out.Write(held_ + raw_offset_, length);
    if (e != 0) length = 0;
  } else {
    e = file_.CopyTo(out, maximum, &length);
    file_.TakeError();
  }
  raw_offset_ += length;
  return e;
}

os::ErrorCode LineFile::WriteBlock(const char* bytes, size_t length) {
  if (length == 0) return 0;
  os::ErrorCode e = file_.Write(bytes, length);
  file_.TakeError();
  return e;
}

os::ErrorCode LineFile::AppendTo(os::File& out, uint64_t at, uint8_t table, uint64_t& copied) {
  constexpr uint64_t kPage = 4096;
  copied = 0;
  if (source_ != nullptr && table == kNoTable) {
    // A copy: the rest of its head from memory, then the source's range by
    // the source's own copy, translated there in one pass.
    if (raw_offset_ < held_size_) {
      const size_t head = static_cast<size_t>(held_size_ - raw_offset_);
      os::ErrorCode e = out.Write(held_ + raw_offset_, head);
      out.TakeError();
      if (e != 0) return e;
      raw_offset_ += head;
      at += head;
      copied += head;
    }
    uint64_t moved = 0;
    os::ErrorCode e = source_->AppendTo(out, at, table_, moved);
    raw_offset_ += moved;
    copied += moved;
    return e;
  }
  // Held bytes need no page alignment: they are written from memory.
  const bool in_kernel = table == kNoTable && source_ == nullptr &&
                         (held_ != nullptr || (at - raw_offset_) % kPage == 0);
  const size_t limit = in_kernel ? kKernelCopyChunk : kBufferSize;
  for (;;) {
    // Recomputed for every block, so that a short read cannot shift the
    // later blocks off the boundary.
    const size_t maximum = limit - static_cast<size_t>(at % kBufferSize);
    size_t length = 0;
    os::ErrorCode e;
    if (in_kernel) {
      e = CopyBlock(out, maximum, length);
    } else {
      e = ReadBlock(maximum, length);
      if (e == 0 && length != 0) {
        TranslateBytes(table, buffer_.get(), length);
        e = out.Write(buffer_.get(), length);
      }
    }
    out.TakeError();
    if (e != 0) return e;
    if (length == 0) return 0;
    at += length;
    copied += length;
  }
}

}  // namespace pv
