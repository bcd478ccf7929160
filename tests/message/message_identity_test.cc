#include "message/message_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "message/held_message.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::TempDir;

// The identity leaves out the envelope line, whose date changes from one
// hand-over to the next, and nothing else.
TEST(MessageIdentityTest, TheEnvelopeLineIsLeftOutAndEveryOtherByteCounts) {
  TempDir dir;
  const std::string body = "From: a@b\r\nSubject: s\r\n\r\nbody\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool same;
  } kCases[] = {
      {"plain", body, true},
      {"envelope", "From a@b Mon Dec 25 10:00:00 2026\r\n" + body, true},
      {"later envelope", "From a@b Tue Dec 26 11:30:00 2026\n" + body, true},
      {"a header line more", "Received: x\r\n" + body, false},
      {"one byte changed", "From: a@c\r\nSubject: s\r\n\r\nbody\r\n", false},
      {"a line end changed", "From: a@b\nSubject: s\r\n\r\nbody\r\n", false},
      {"envelope-like line later", body + "From a@b Mon Dec 25 10:00:00 2026\r\n", false},
  };
  dir.Write("reference", body);
  const std::string reference = MessageIdentity(dir.At("reference"));
  ASSERT_EQ(reference.size(), 64u);
  for (const auto& c : kCases) {
    dir.Write(c.name, c.bytes);
    EXPECT_EQ(MessageIdentity(dir.At(c.name)) == reference, c.same) << c.name;
  }
  // A large message, whose envelope line is in the first block read.
  const std::string large(200000, 'y');
  dir.Write("large", large);
  dir.Write("large with envelope", "From x Mon Dec 25 10:00:00 2026\n" + large);
  EXPECT_EQ(MessageIdentity(dir.At("large")), MessageIdentity(dir.At("large with envelope")));
}

// A capture held in memory has the identity its file would have.
TEST(MessageIdentityTest, AMessageHeldInMemoryIsHashedFromThere) {
  TempDir dir;
  dir.Write("file", "From: a@b\r\n\r\nbody\r\n");
  HeldMessage held;
  held.Hold(dir.At("held"), "From x Mon Dec 25 10:00:00 2026\nFrom: a@b\r\n\r\nbody\r\n");
  EXPECT_EQ(MessageIdentity(dir.At("held")), MessageIdentity(dir.At("file")));
  // Computed once for what is held; other bytes held under the name have
  // their own.
  EXPECT_EQ(MessageIdentity(dir.At("held")), MessageIdentity(dir.At("file")));
  held.Hold(dir.At("held"), "From: a@b\r\n\r\nanother body\r\n");
  dir.Write("other", "From: a@b\r\n\r\nanother body\r\n");
  EXPECT_EQ(MessageIdentity(dir.At("held")), MessageIdentity(dir.At("other")));
  EXPECT_NE(MessageIdentity(dir.At("held")), MessageIdentity(dir.At("file")));
}

TEST(MessageIdentityTest, AFileThatCannotBeReadHasNone) {
  TempDir dir;
  EXPECT_EQ(MessageIdentity(dir.At("missing")), "");
  dir.MakeDirectory("a directory");
  EXPECT_EQ(MessageIdentity(dir.At("a directory")), "");
}

}  // namespace
}  // namespace pv
