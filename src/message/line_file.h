// The buffered line file through which every text file is read or written.
//
// Reading: ReadLine delivers the next line without its terminator; CR LF,
// LF CR, a single LF and a single CR each end a line, also when a pair is
// split across two buffer fills. After a header has been read line by line,
// Pending() exposes the bytes already buffered but not handed out, and
// ReadBlock() moves the rest of the file in raw blocks of up to 64 KiB into
// the start of the buffer, so a body never goes through line handling.
// Writing: WriteText collects bytes in the 64 KiB buffer and writes them out
// when it is full; Flush writes what is waiting; WriteBlock bypasses the
// buffer. One opening is used either for reading or for writing.
//
// Every operation but the raw ones (Pending, ReadBlock, WriteBlock) stores its
// result in LastResult(). The buffer exists only while the file is open.
//
// A name that a HeldMessage holds opens its bytes in memory instead of a file
// (for reading only): the same lines and blocks come out, and the raw copies
// write straight from memory into their target. A held copy (a head, then a
// range of another message, translated) opens its source as a second line
// file: each block of the range is read once into a buffer, translated there
// and handed on, or moved inside the kernel when no byte changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/text.h"
#include "platform/os.h"

namespace pv {

class LineFile {
 public:
  static constexpr size_t kBufferSize = 65536;
  // The most one in-kernel copy of AppendTo moves at a time.
  static constexpr size_t kKernelCopyChunk = 8u << 20;
  // The process-wide default open mode: read-write, deny-none.
  static constexpr uint32_t kDefaultMode = 0xFFFFFFFFu;
  // Read-only, deny-none, not inherited: configuration and list readers.
  static constexpr uint32_t kReaderMode = 0xC0;
  // Write-only, deny-write, not inherited: working copies being written.
  static constexpr uint32_t kWriterMode = 0xA1;

  LineFile() = default;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens an existing file (never creates or truncates it). A mode without
  // sharing flags gets deny-none. Only a regular file is opened: a device, a
  // FIFO, a socket or a directory is refused with 5, since reading it might
  // never end.
  os::ErrorCode Open(std::string_view name, uint32_t mode = kDefaultMode);
  // Takes over a file that is already open (a new file left open by its
  // exclusive creation), as Open would have opened it, so that it need not
  // be opened a second time.
  void Adopt(os::File file);
  bool IsOpen() const { return file_.IsOpen() || held_ != nullptr; }

  // The next line, at most 255 bytes of it; the rest of a longer line, up to
  // and including its terminator, is consumed and dropped. At end of file the
  // result is 0 with an empty line.
  os::ErrorCode ReadLine(Str& line);
  // The same, but the whole line whatever its length.
  os::ErrorCode ReadLine(std::string& line);
  // Whether the last ReadLine(Str&) dropped bytes of its line, and the first
  // byte it dropped (0 when it dropped none).
  bool LastLineCut() const { return line_cut_; }
  char FirstDroppedByte() const { return first_dropped_; }
  // True when no byte is left to read. A read error leaves false and the
  // error for the next ReadLine. Once a line read has met the end of the
  // file, the file is not read again: bytes added later are not seen.
  bool AtEnd();
  // True when the last terminator read was not CR LF.
  bool bareEnding() const { return bare_ending_; }

  os::ErrorCode WriteText(std::string_view text);
  os::ErrorCode Flush();
  // Closes the file and releases the buffer; unflushed output is discarded.
  os::ErrorCode Close();
  os::ErrorCode QuerySize(uint64_t& size);
  os::ErrorCode LastResult() const { return last_result_; }

  // The unread bytes still in the buffer. They may be changed in place
  // (translation) before they are written elsewhere.
  char* PendingData() { return buffer_.get() + position_; }
  size_t PendingCount() const { return count_; }
  // Reads up to maximum (at most 65,536) bytes into the start of the buffer;
  // length 0 at end of file. The raw reads (ReadBlock, CopyBlock, AppendTo)
  // end where the file ended when Open opened it, so a file copied onto its
  // own end (a message routed into the mailbox it is read from) gets one copy
  // of what it held, and the copy ends. After it, ReadLine and AtEnd are not
  // used.
  os::ErrorCode ReadBlock(size_t maximum, size_t& length);
  char* buffer() { return buffer_.get(); }
  // Moves up to maximum bytes of the rest of the file (what ReadBlock would
  // read) straight into `out`, inside the kernel where it can; length 0 at
  // the end of the file. The result is the read's or the write's failure.
  os::ErrorCode CopyBlock(os::File& out, size_t maximum, size_t& length);
  os::ErrorCode WriteBlock(const char* bytes, size_t length);

  // Appends the rest of the file (what ReadBlock would read) to `out`, whose
  // next byte goes at offset `at`, translating it through `table` unless that
  // is kNoTable; copied becomes the number of bytes moved. The first block is
  // sized so that every later one starts on a 64 KiB boundary of `out`:
  // appends there keep the page cache's large pages whole, and cost up to
  // half again as much elsewhere. Untranslated bytes move inside the kernel
  // when the source and the target offset lie the same distance past a page
  // boundary (only then can whole pages be handed over), else in 64 KiB
  // blocks through the buffer. The result is the first read or write failure.
  os::ErrorCode AppendTo(os::File& out, uint64_t at, uint8_t table, uint64_t& copied);

  // The offset in the file of the next byte a raw read (ReadBlock, CopyBlock)
  // takes.
  uint64_t RawOffset() const { return raw_offset_; }

  // The underlying file, for size, position, sync and truncation (not open
  // for a held message).
  os::File& file() { return file_; }
  // Where the raw reads end: the size the file had when it was opened (for
  // a held message, its size).
  uint64_t SizeAtOpen() const { return size_at_open_; }

 private:
  // For the source of a held copy: the raw reads begin at `from` and end at
  // `to` at the latest.
  os::ErrorCode Restrict(uint64_t from, uint64_t to);
  // A raw read into `into` (at most size bytes): what ReadBlock reads, into
  // another buffer.
  os::ErrorCode ReadRaw(char* into, size_t size, size_t* got);
  template <typename Sink>
  os::ErrorCode ScanLine(Sink& sink);
  os::ErrorCode Fill(size_t offset);
  // Reads up to size bytes at the read position, from the file or from the
  // held bytes.
  os::ErrorCode ReadSource(char* into, size_t size, size_t* got);
  // maximum, or less so that a raw read ends at size_at_open_.
  size_t RawLimit(size_t maximum) const;
  // The state of a file just opened, with a fresh buffer.
  void Start();

  os::File file_;
  const char* held_ = nullptr;  // the bytes of a held message (a copy's head), else null
  uint64_t held_size_ = 0;
  std::unique_ptr<LineFile> source_;  // a held copy's source, read after the head
  uint8_t table_ = 0xFF;              // the table a copy's source is read through
  // A released buffer is kept for the next line file of the thread (one
  // at a time): a process that reads message after message does not ask
  // the allocator for 64 KiB, and give it back, for every file it opens.
  struct BufferRelease {
    void operator()(char* buffer) const;
  };
  std::unique_ptr<char[], BufferRelease> buffer_;
  bool bare_ending_ = false;
  bool ended_ = false;  // a line read met the end of the file
  bool line_cut_ = false;
  char first_dropped_ = 0;
  size_t position_ = 0;
  size_t count_ = 0;
  uint64_t raw_offset_ = 0;  // the bytes read from the file so far
  uint64_t size_at_open_ = UINT64_MAX;  // where the raw reads end
  os::ErrorCode last_result_ = 0;
};

}  // namespace pv
