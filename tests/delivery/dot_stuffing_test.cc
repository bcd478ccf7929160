// The dot-stuffed copy: which dots are doubled, also across block edges.
#include "delivery/dot_stuffing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pv {
namespace {

using test::TempDir;

// Copies bytes through CopyDotStuffed and returns what arrived.
std::string Stuffed(const std::string& bytes) {
  TempDir dir;
  dir.Write("in", bytes);
  LineFile source;
  EXPECT_EQ(source.Open(dir.At("in")), 0u);
  os::File target;
  EXPECT_EQ(target.Open(dir.At("out"), os::kAccessWriteOnly | os::kShareDenyWrite,
                        os::OpenAction::kCreateNew),
            0u);
  CopyDotStuffed(source, target);
  target.Close();
  source.Close();
  return dir.Read("out");
}

TEST(DotStuffingTest, DoublesEveryDotThatFollowsALineFeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\n.b\n", "a\n..b\n"},
      {".first\n.next", ".first\n..next"},         // the message's first byte stays single
      {"a\r\n.\r\n", "a\r\n..\r\n"},              // a lone "." line; CR is not looked at
      {"a\n..\n", "a\n...\n"},                    // only the dot right after the LF
      {"\n.\n.\n", "\n..\n..\n"},
      {"a\n.", "a\n.."},                          // a dot as the very last byte
      {"x.\ny\r.z", "x.\ny\r.z"},                 // after CR or another byte: unchanged
      {"a\n.b\n.c\n.d", "a\n..b\n..c\n..d"},      // the byte after each doubled dot is kept
  };
  for (const Case& c : cases) EXPECT_EQ(Stuffed(c.in), c.out) << c.in;
}

// A message larger than one block, filled with "x", with some bytes set.
struct Placed {
  size_t at;
  char byte;
};

std::string Filled(size_t size, const std::vector<Placed>& bytes) {
  std::string s(size, 'x');
  for (const Placed& p : bytes) s[p.at] = p.byte;
  return s;
}

TEST(DotStuffingTest, BlockEdges) {
  constexpr size_t B = kStuffedBlockSize;
  static_assert(B == 65535);
  struct Case {
    const char* what;
    std::vector<Placed> bytes;
    std::vector<size_t> doubled;  // input positions of the dots that are doubled
  } cases[] = {
      {"the LF ends a block, the dot opens the next", {{B - 1, '\n'}, {B, '.'}}, {B}},
      {"a dot opening a block after no LF", {{B - 1, 'y'}, {B, '.'}}, {}},
      {"the dot is the last byte of a block (the spare byte)", {{B - 2, '\n'}, {B - 1, '.'}, {B, 'Z'}},
       {B - 1}},
      {"the LF and the dot open a block", {{B, '\n'}, {B + 1, '.'}}, {B + 1}},
      {"the edge of the second block", {{2 * B - 1, '\n'}, {2 * B, '.'}, {5, '\n'}, {6, '.'}},
       {6, 2 * B}},
  };
  for (const Case& c : cases) {
    std::string in = Filled(2 * B + 100, c.bytes);
    std::string expected = in;
    for (auto it = c.doubled.rbegin(); it != c.doubled.rend(); ++it) expected.insert(*it, ".");
    std::string out = Stuffed(in);
    EXPECT_EQ(out.size(), expected.size()) << c.what;
    EXPECT_TRUE(out == expected) << c.what;
  }
}

}  // namespace
}  // namespace pv
