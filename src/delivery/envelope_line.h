// The envelope "From " line that a message may bring along as its first
// line: "From " + sender + the rest, at most 4096 bytes. The layouts that do
// not store it as it stands (MBOX writes one of its own, MAILDIR none) look
// at the first line as it arrives, piece by piece.
#pragma once

#include <cstddef>
#include <string_view>

namespace pv {

inline constexpr std::string_view kEnvelopeStart = "From ";
// The longest first line that is still taken for an envelope line.
inline constexpr size_t kEnvelopeLimit = 4096;

enum class FirstLine { kUndecided, kEnvelope, kOther };

// What the start of the first line (without its end) is; `complete` when its
// end, or the end of the message, has come. kUndecided only while it may
// still become an envelope line.
FirstLine ClassifyFirstLine(std::string_view line, bool complete);

// The sender of an envelope line: the word after "From ".
std::string_view EnvelopeSender(std::string_view line);

}  // namespace pv
