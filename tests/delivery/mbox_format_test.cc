/*
 * Checks how a message becomes an mbox entry, entirely in memory. Each table row names an input, a
 * sender and the exact bytes expected. The input goes through a new MboxFormat once whole, then
 * split in two at each position, then byte by byte, and the result must not depend on the split.
 * The date is passed in, so whole outputs can be compared exactly.
 */
#include "delivery/mbox_format.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

const std::string kDate = "Mon Dec  7 09:05:03 2026";
// Built from kDate during static initialization, so it has to stay below it.
const std::string kEnvelope = "From joe@x.test " + kDate + "\n";

std::string Whole(const std::string& input, const std::string& sender) {
  MboxFormat format(sender, kDate);
  std::string out;
  format.Add(input, out);
  // Only here does the formatter learn that the input has ended: an unfinished last line gets its
  // line end, and the closing empty line follows. So ">>Fro" ends as ">>Fro\n\n".
  format.Finish(out);
  return out;
}

// The same bytes in the given pieces.
std::string InPieces(const std::string& input, const std::string& sender, size_t cut, size_t step) {
  MboxFormat format(sender, kDate);
  std::string out;
  format.Add(input.substr(0, cut), out);
  // A step past the end gives the rest in one piece, since substr stops at the end. A step of zero
  // would never finish.
  for (size_t at = cut; at < input.size(); at += step) format.Add(input.substr(at, step), out);
  format.Finish(out);
  return out;
}

TEST(MboxFormatTest, LineEndsQuotingAndTheEnvelope) {
  const struct {
    const char* what;
    // A std::string, because one row holds a NUL byte; its explicit length of 11 keeps the bytes
    // after it.
    std::string input;
    std::string sender;
    // CR LF, LF and a lone CR each end one line, so "c\r\r\nd" becomes "c\n\nd".
    std::string expected;
  } cases[] = {
      {"CR LF lines", "Subject: a\r\n\r\nbody\r\n", "joe@x.test", kEnvelope + "Subject: a\n\nbody\n\n"},
      {"LF lines", "Subject: a\n\nbody\n", "joe@x.test", kEnvelope + "Subject: a\n\nbody\n\n"},
      {"bare CRs, and a CR before CR LF", "A: b\r\rc\r\r\nd\re", "joe@x.test", kEnvelope + "A: b\n\nc\n\nd\ne\n\n"},
      {"no last line end", "A: b\n\nlast", "joe@x.test", kEnvelope + "A: b\n\nlast\n\n"},
      {"empty lines at the end stay", "A: b\n\nx\n\n", "joe@x.test", kEnvelope + "A: b\n\nx\n\n\n"},
      {"From lines of the body, quoted or not",
       "A: b\n\nFrom here\n>From there\n>>From x\nFrom\nFromage\n From x\n>From\n>>\nFro\n", "joe@x.test",
       kEnvelope + "A: b\n\n>From here\n>>From there\n>>>From x\nFrom\nFromage\n From x\n>From\n>>\nFro\n\n"},
      {"a body line that is a whole envelope line", "A: b\r\n\r\nFrom eve@x " + kDate + "\r\nz\r\n", "joe@x.test",
       kEnvelope + "A: b\n\n>From eve@x " + kDate + "\nz\n\n"},
      {"held quote letters at the very end", "A: b\n\n>>Fro", "joe@x.test", kEnvelope + "A: b\n\n>>Fro\n\n"},
      {"a first line that is quoted", ">From x\nA: b\n", "joe@x.test", kEnvelope + ">>From x\nA: b\n\n"},
      {"8-bit and NUL bytes stay", std::string("A: \xff\n\nx\0y\x80\n", 11), "joe@x.test",
       kEnvelope + std::string("A: \xff\n\nx\0y\x80\n\n", 12)},
      {"an empty message", "", "joe@x.test", kEnvelope + "\n"},
      {"no sender", "A: b\n", "", "From MAILER-DAEMON " + kDate + "\nA: b\n\n"},
      {"the stand-in for no sender", "A: b\n", "unknown@unknown", "From MAILER-DAEMON " + kDate + "\nA: b\n\n"},
      {"the stand-in in capitals", "A: b\n", "UNKNOWN@UNKNOWN", "From MAILER-DAEMON " + kDate + "\nA: b\n\n"},
      {"the null sender", "A: b\n", "<>", "From MAILER-DAEMON " + kDate + "\nA: b\n\n"},
      {"a sender that only looks like it", "A: b\n", "unknown@unknown.test",
       "From unknown@unknown.test " + kDate + "\nA: b\n\n"},
      {"blanks and controls in a sender", "A: b\n", "a b\t@x\x7f", "From a_b_@x_ " + kDate + "\nA: b\n\n"},
      {"the message's own envelope line gives the sender", "From alice@y Tue Jan  1 00:00:00 2019\r\nA: b\r\n",
       "joe@x.test", "From alice@y " + kDate + "\nA: b\n\n"},
      {"an envelope line and nothing else", "From bob Tue", "joe@x.test", "From bob " + kDate + "\n\n"},
      {"an envelope line with a bare CR", "From bob x\rA: b\r", "joe@x.test", "From bob " + kDate + "\nA: b\n\n"},
      {"\"From \" without a sender is a line of the message", "From \nA: b\n", "joe@x.test",
       kEnvelope + ">From \nA: b\n\n"},
      {"From: is a header field", "From: eve@x\nA: b\n", "joe@x.test", kEnvelope + "From: eve@x\nA: b\n\n"},
      {"an overlong first line is a line of the message", "From " + std::string(5000, 'x') + "\n",
       "joe@x.test", kEnvelope + ">From " + std::string(5000, 'x') + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Whole(c.input, c.sender), c.expected);
    // Whatever the pieces, the same bytes: cut anywhere once, and byte by byte.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      // A step of size + 1 makes two pieces at most. ASSERT stops at the first bad cut; the
      // overlong row alone has 5007.
      ASSERT_EQ(InPieces(c.input, c.sender, cut, c.input.size() + 1), c.expected) << "cut at " << cut;
    }
    // Cut 0 also makes the first Add an empty one, which must change nothing.
    EXPECT_EQ(InPieces(c.input, c.sender, 0, 1), c.expected) << "byte by byte";
  }
}

}  // namespace
}  // namespace pv
