#include "delivery/mbox_format.h"

#include <algorithm>
#include <cstring>

#include "delivery/envelope_line.h"

namespace pv {

namespace {

constexpr std::string_view kFrom = kEnvelopeStart;
constexpr std::string_view kNoSender = "MAILER-DAEMON";

}  // namespace

bool Unusable(std::string_view sender);

MboxFormat::MboxFormat(std::string_view sender, std::string_view date)
    : sender_(sender), date_(date) {}

// The sender the header analysis stands in when a message names none, and
// the null sender of a bounce: no sender an mbox reader could answer.
bool Unusable(std::string_view sender) {
  static constexpr std::string_view kStandIn = "unknown@unknown";
  if (sender.empty() || sender == "<>") return true;
  if (sender.size() != kStandIn.size()) return false;
  for (size_t i = 0; i < sender.size(); ++i) {
    const char c = sender[i] >= 'A' && sender[i] <= 'Z' ? static_cast<char>(sender[i] - 'A' + 'a') : sender[i];
    if (c != kStandIn[i]) return false;
  }
  return true;
}

void MboxFormat::Envelope(std::string_view sender, std::string& out) {
  if (Unusable(sender)) sender = kNoSender;
  out += kFrom;
  for (char c : sender) out += static_cast<unsigned char>(c) <= 32 || c == 127 ? '_' : c;
  out += ' ';
  out += date_;
  out += '\n';
  envelope_done_ = true;
}

MboxFormat::First MboxFormat::Decide(bool complete, std::string& out) {
  const FirstLine kind = ClassifyFirstLine(first_line_, complete);
  if (kind == FirstLine::kUndecided) return First::kUndecided;
  std::string first;
  first.swap(first_line_);
  if (kind == FirstLine::kEnvelope) {
    Envelope(EnvelopeSender(first), out);
    return First::kDropped;
  }
  Envelope(sender_, out);
  Body(first, out);
  return First::kKept;
}

void MboxFormat::Add(std::string_view bytes, std::string& out) {
  if (!envelope_done_) {
    // The first line decides: an envelope line of the message gives the
    // sender and is dropped with its line end; any other line is the
    // message's first.
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    first_line_.append(bytes.substr(0, end));
    const First first = Decide(end < bytes.size(), out);
    if (first == First::kUndecided) return;
    bytes.remove_prefix(end);
    if (first == First::kDropped) {
      after_cr_ = bytes[0] == '\r';
      bytes.remove_prefix(1);
    }
  }
  Body(bytes, out);
}

void MboxFormat::Flush(std::string& out) {
  out.append(quotes_, '>');
  out.append(kFrom.substr(0, matched_));
  quotes_ = 0;
  matched_ = 0;
  line_start_ = false;
}

void MboxFormat::Body(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const char* next_cr = nullptr;  // the first CR at or after p, or end
  while (p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    if (line_start_) {
      if (matched_ == 0 && *p == '>') {
        ++quotes_;
        ++p;
        continue;
      }
      if (*p == kFrom[matched_]) {
        ++p;
        if (++matched_ == kFrom.size()) {
          out += '>';
          Flush(out);
        }
        continue;
      }
      if (quotes_ != 0 || matched_ != 0) Flush(out);
      line_start_ = false;
    }
    // The rest of the line as it stands, then its end as LF. The next CR is
    // looked for once per piece and again only after it was passed: in a
    // text with LF line ends there is none.
    if (next_cr == nullptr || (next_cr < p && next_cr != end)) {
      const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
      next_cr = cr != nullptr ? static_cast<const char*>(cr) : end;
    }
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(next_cr - p));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : next_cr;
    out.append(p, static_cast<size_t>(stop - p));
    line_start_ = false;
    p = stop;
    if (p < end) {
      after_cr_ = *p == '\r';
      out += '\n';
      line_start_ = true;
      ++p;
    }
  }
}

void MboxFormat::Finish(std::string& out) {
  if (!envelope_done_) Decide(true, out);
  if (line_start_ && (quotes_ != 0 || matched_ != 0)) Flush(out);
  if (!line_start_) out += '\n';
  out += '\n';
}

}  // namespace pv
