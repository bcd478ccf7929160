// The dot-stuffed copy of a message into a forwarding-queue file.
//
// Every "." that follows a line feed is written twice; the very first byte of
// the message is never doubled, CR is not looked at (CR LF and bare LF line
// ends are handled alike) and no terminating "." line is added. The copy works
// in place in the line file's buffer: it reads one byte less than the buffer
// holds, so the extra "." can be placed after the last byte of a block.
// Failures are fatal: "#29d" for the ".." that opens a block, "#29c" for a
// run that ends in a doubled ".", "#29b" for the rest of a block and for
// reading the next one.
#pragma once

#include "message/line_file.h"
#include "platform/os.h"

namespace pv {

// Bytes read per block: one less than the buffer, which leaves the spare byte.
inline constexpr size_t kStuffedBlockSize = LineFile::kBufferSize - 1;

// Copies the rest of source (open for reading) into target.
void CopyDotStuffed(LineFile& source, os::File& target);

}  // namespace pv
