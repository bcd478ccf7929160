#include "message/message_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "message/charset.h"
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

// A message held where it lies (standard input's own file, a held copy of
// a range of another file) has the identity of its bytes, not of the empty
// memory of its holder.
TEST(MessageIdentityTest, AMessageReadWhereItLiesHasTheIdentityOfItsBytes) {
  TempDir dir;
  const std::string message = "From: a@b\r\n\r\n" + std::string(300000, 'z') + "\r\n";
  dir.Write("file", message);
  dir.Write("source", "dropped line\r\n" + message.substr(10) + "not in the range");
  const std::string reference = MessageIdentity(dir.At("file"));
  HeldMessage copy;
  copy.HoldCopy(dir.At("copy"), message.substr(0, 10), dir.At("source"), 14, 14 + message.size() - 10,
                kNoTable);
  EXPECT_EQ(MessageIdentity(dir.At("copy")), reference);

  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  const int input = open(dir.At("file").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  ASSERT_EQ(dup2(input, 0), 0);
  close(input);
  HeldMessage from_input;
  from_input.HoldStandardInput(dir.At("stdin"), message.size());
  const std::string identity = MessageIdentity(dir.At("stdin"));
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(identity, reference);
}

TEST(MessageIdentityTest, AFileThatCannotBeReadHasNone) {
  TempDir dir;
  EXPECT_EQ(MessageIdentity(dir.At("missing")), "");
  dir.MakeDirectory("a directory");
  EXPECT_EQ(MessageIdentity(dir.At("a directory")), "");
}

}  // namespace
}  // namespace pv
