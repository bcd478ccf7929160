// The mbox form of one message, as Linux mail readers and servers parse it:
//
//   "From " sender " " date LF   the envelope line (date in the asctime form)
//   the message                  every line end LF (CR LF and a bare CR become
//                                LF), a line that matches ^>*From  gets one
//                                ">" more (mboxrd), a last line without an
//                                end gets one
//   LF                           one empty line
//
// A message whose first line is an envelope line of its own ("From " and a
// sender) keeps that sender in the new envelope line and loses the old line.
// Otherwise the sender is the one given, or "MAILER-DAEMON" when none is
// (nor a usable one: "<>", or the "unknown@unknown" that stands in for a
// message without a sender); a
// blank or control byte in a sender becomes "_", so the envelope line always
// parses. The bytes are taken in pieces of any size: only what the quoting
// needs to decide (the ">"s and "From " letters at the start of a line, and
// an envelope line of the message) is held back between pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pv {

class MboxFormat {
 public:
  // `date` is the asctime text of the delivery ("Tue Dec  1 09:05:03 2026").
  MboxFormat(std::string_view sender, std::string_view date);

  // Appends to `out` the mbox form of the next piece of the message.
  void Add(std::string_view bytes, std::string& out);
  // Appends what completes the message (held bytes, a last line end, the
  // empty line).
  void Finish(std::string& out);

 private:
  enum class First { kUndecided, kDropped, kKept };
  // Once the first line is known (or `complete`), writes the envelope line
  // and either drops the message's own envelope line or writes the start of
  // its first line.
  First Decide(bool complete, std::string& out);
  void Envelope(std::string_view sender, std::string& out);
  void Body(std::string_view bytes, std::string& out);
  void Flush(std::string& out);

  std::string sender_;
  std::string date_;
  // Set once the envelope line is written.
  bool envelope_done_ = false;
  std::string first_line_;  // the start of the first line, while it may be an envelope line
  bool line_start_ = true;  // nothing of the current line was written yet
  bool after_cr_ = false;   // the last byte was a CR (an LF after it is dropped)
  uint64_t quotes_ = 0;     // ">"s held at the start of the line
  size_t matched_ = 0;      // letters of "From " held after them
};

}  // namespace pv
