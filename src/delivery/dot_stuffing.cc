#include "delivery/dot_stuffing.h"

#include "frame/fatal.h"

namespace pv {

void CopyDotStuffed(LineFile& source, os::File& target) {
  char* block = source.buffer();
  char previous = ' ';  // anything but LF: the first byte of the message stays single
  for (;;) {
    size_t count = 0;
    os::ErrorCode read = source.ReadBlock(kStuffedBlockSize, count);
    CheckFileError("#29b", read);
    if (count == 0) {
      CheckFileError("#29b", target.TakeError());
      return;
    }
    size_t start = 0;
    if (previous == '\n' && block[0] == '.') {
      target.Write("..", 2);
      CheckFileError("#29d", target.TakeError());
      start = 1;
    }
    for (size_t i = 1; i < count; ++i) {
      if (block[i] != '.' || block[i - 1] != '\n') continue;
      // The extra "." goes right after this one for the write; at the end of
      // a full block that is the buffer's spare byte.
      char saved = block[i + 1];
      block[i + 1] = '.';
      target.Write(block + start, i + 2 - start);
      block[i + 1] = saved;
      CheckFileError("#29c", target.TakeError());
      start = i + 1;
    }
    previous = block[count - 1];
    if (start < count) target.Write(block + start, count - start);
    CheckFileError("#29b", target.TakeError());
  }
}

}  // namespace pv
