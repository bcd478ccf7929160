/*
 * Exercises a string class that holds at most 255 bytes and silently drops the rest. Each
 * operation runs at lengths around the points where storage changes or the cut sets in, and is
 * compared with std::string results cut to 255.
 */
#include "message/compact_str.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pv {
namespace {

// Lengths around the change from the object's own bytes to a block of its
// own, and around the 255-byte cut.
const size_t kLengths[] = {0, 1, 30, 31, 32, 33, 254, 255, 256, 400};

// The letters cycle, so misplaced bytes show; starting at 'A' sets an appended text apart from the
// first.
std::string Text(size_t n, char c = 'a') {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += static_cast<char>(c + i % 26);
  return t;
}

TEST(CompactStrTest, AssignAppendCopyAndMoveAtEveryLength) {
  for (size_t n : kLengths) {
    const std::string text = Text(n);
    const std::string cut = text.substr(0, 255);
    CompactStr s(text);
    EXPECT_EQ(s.view(), cut) << n;
    CompactStr copy(s);
    CompactStr assigned;
    assigned = s;
    CompactStr moved(std::move(copy));
    EXPECT_EQ(moved.view(), cut) << n;
    // A moved-from string is empty and can be assigned to again, as the next line does.
    EXPECT_TRUE(copy.empty()) << n;
    copy = std::move(moved);
    EXPECT_EQ(copy.view(), cut) << n;
    EXPECT_EQ(assigned, s) << n;
    for (size_t m : kLengths) {
      CompactStr joined(text);
      joined += Text(m, 'A');
      EXPECT_EQ(joined.view(), (text + Text(m, 'A')).substr(0, 255)) << n << "+" << m;
      joined = Text(m, 'A');  // a longer or shorter text replaces it whole
      EXPECT_EQ(joined.view(), Text(m, 'A').substr(0, 255)) << n << "=" << m;
    }
  }
}

TEST(CompactStrTest, ItsOwnBytesCanBeAppendedAndAssigned) {
  for (size_t n : kLengths) {
    const std::string cut = Text(n).substr(0, 255);
    CompactStr s(Text(n));
    // Source and destination are the same bytes, which must survive any change of storage: 31
    // bytes become 62, and 254 stop at 255.
    s += s;
    EXPECT_EQ(s.view(), (cut + cut).substr(0, 255)) << n;
    CompactStr t(Text(n));
    // The view points into the very bytes being overwritten.
    t = t.view().substr(t.size() / 2);
    EXPECT_EQ(t.view(), cut.substr(cut.size() / 2)) << n;
    CompactStr& self = t;
    t = self;
    EXPECT_EQ(t.view(), cut.substr(cut.size() / 2)) << n;
  }
}

TEST(CompactStrTest, CharsAppendUpTo255) {
  CompactStr s;
  for (int i = 0; i < 300; ++i) s += 'x';
  EXPECT_EQ(s.view(), std::string(255, 'x'));
  s.clear();
  EXPECT_TRUE(s.empty());
  s += "after";
  EXPECT_EQ(s, "after");
}

}  // namespace
}  // namespace pv
