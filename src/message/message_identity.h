// The identity of a message as the mail server handed it over: the SHA-256
// of its file, without an envelope "From " line at its start (its date
// changes from one hand-over of the message to the next). The same message
// handed over again has the same identity; any other byte makes another.
// A message held in memory (HeldMessage) is hashed from there, one read
// where it lies (standard input's file, a held copy) from there; a held
// message is hashed once while it is held, so the recipients of an LMTP
// transaction share one computation.
#pragma once

#include <string>
#include <string_view>

namespace pv {

// 64 hexadecimal digits; empty when the file cannot be read (nothing is
// then known about the message, and no journal may be asked about it).
std::string MessageIdentity(std::string_view message_file);

}  // namespace pv
