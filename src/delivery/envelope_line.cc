/*
 * Matches the start of a message's first line against the envelope prefix, and cuts the sender out
 * of such a line.
 */
#include "delivery/envelope_line.h"

#include <algorithm>

namespace pv {

FirstLine ClassifyFirstLine(std::string_view line, bool complete) {
  const size_t compared = std::min(line.size(), kEnvelopeStart.size());
  // Only the bytes present are compared, so "Fr" or an empty piece still passes.
  const bool may_be = line.substr(0, compared) == kEnvelopeStart.substr(0, compared) && line.size() <= kEnvelopeLimit;
  if (!may_be) return FirstLine::kOther;
  if (!complete) return FirstLine::kUndecided;
  // A complete "From " with nothing after it is kOther.
  return line.size() > kEnvelopeStart.size() ? FirstLine::kEnvelope : FirstLine::kOther;
}

std::string_view EnvelopeSender(std::string_view line) {
  line.remove_prefix(std::min(line.size(), kEnvelopeStart.size()));
  // Without a further blank, find gives npos and the whole rest is returned.
  return line.substr(0, line.find(' '));
}

}  // namespace pv
