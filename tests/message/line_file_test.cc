/*
 * Checks LineFile as a reader, a buffered writer and a copier between files. Reading goes line by
 * line through a buffer; what the buffer holds past the last line is offered as pending bytes, and
 * ReadBlock, CopyBlock or AppendTo deliver what follows them. A caller therefore has to take the
 * pending bytes first to get the whole rest of a file. Written text stays in the buffer until
 * Flush or until the buffer has to make room. Sizes around 65,536 bytes are used throughout
 * because that is where one buffer fill ends and the next begins.
 */
#include "message/line_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/charset.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

class LineFileTest : public ::testing::Test {
 protected:
  // Every line of a file with the given bytes, as ReadLine delivers them.
  std::vector<std::string> Lines(const std::string& bytes) {
    dir_.Write("in", bytes);
    LineFile file;
    EXPECT_EQ(file.Open(dir_.At("in")), 0u);
    std::vector<std::string> lines;
    // AtEnd decides when to stop, since ReadLine returns 0 at the end as well. An empty file has
    // to be at its end right after Open, or this would deliver one empty line.
    while (!file.AtEnd()) {
      Str line;
      EXPECT_EQ(file.ReadLine(line), 0u);
      lines.push_back(line.str());
    }
    file.Close();
    return lines;
  }
  test::TempDir dir_;
};

struct LinesCase {
  std::string bytes;
  std::vector<std::string> lines;
};

TEST_F(LineFileTest, EveryLineEndConvention) {
  // CR LF and LF CR each end one line, while two equal bytes end two: "a\r\rb" gives "a", "" and
  // "b". A terminator at the end of the file opens no further line, so "x\n" is one line and "\r"
  // is one empty line.
  const LinesCase cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"last without end", {"last without end"}},
      {"x\n", {"x"}},
      {"", {}},
      {"\r", {""}},
      {"a\rb\n", {"a", "b"}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(Lines(c.bytes), c.lines) << c.bytes;
}

TEST_F(LineFileTest, LongLinesAreCutAndTheRestDropped) {
  // A Str holds 255 bytes, so 45 of the 300 are dropped. They must not come back as a line of
  // their own before "next".
  std::vector<std::string> lines = Lines(std::string(300, 'q') + "\r\nnext\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(255, 'q'));
  EXPECT_EQ(lines[1], "next");
}

TEST_F(LineFileTest, PairSplitAcrossBufferFillsIsOneTerminator) {
  // The CR is the 65,536th byte of the first fill.
  std::string first(65535, 'a');
  std::string bytes = first + "\r\nsecond\r\n";
  dir_.Write("in", bytes);
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("in")), 0u);
  std::string whole;
  // Reading into a std::string is not cut at 255 bytes, so the 65,535 bytes arrive whole. The LF
  // is the first byte of the second fill; taken as a terminator of its own, it would put an empty
  // line before "second".
  ASSERT_EQ(file.ReadLine(whole), 0u);
  EXPECT_EQ(whole, first);
  EXPECT_FALSE(file.bareEnding());
  Str line;
  ASSERT_EQ(file.ReadLine(line), 0u);
  EXPECT_EQ(line, "second");
  EXPECT_TRUE(file.AtEnd());
}

TEST_F(LineFileTest, LinesAcrossManyFillsKeepEveryByte) {
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line(i % 200, static_cast<char>('a' + i % 26));
    expected.push_back(line);
    bytes += line;
    bytes += (i % 3 == 0) ? "\r\n" : (i % 3 == 1 ? "\n" : "\n\r");
  }
  EXPECT_EQ(Lines(bytes), expected);
}

TEST_F(LineFileTest, BareEndingFollowsTheLastTerminator) {
  // The lone LF after x counts as bare, the CR LF after y does not.
  dir_.Write("in", "x\ny\r\nz");
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("in")), 0u);
  Str line;
  file.ReadLine(line);
  EXPECT_TRUE(file.bareEnding());
  file.ReadLine(line);
  EXPECT_FALSE(file.bareEnding());
  file.ReadLine(line);
  EXPECT_EQ(line, "z");
  EXPECT_FALSE(file.bareEnding());  // a line without terminator leaves it
}

TEST_F(LineFileTest, EmptyFileAndMissingFile) {
  dir_.Write("empty", "");
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("empty")), 0u);
  EXPECT_TRUE(file.AtEnd());
  // The old text shows that ReadLine at the end empties the line and still reports success, so its
  // result alone cannot tell the end from an empty line.
  Str line("junk");
  EXPECT_EQ(file.ReadLine(line), 0u);
  EXPECT_TRUE(line.empty());
  file.Close();
  LineFile missing;
  EXPECT_EQ(missing.Open(dir_.At("nothing-here")), 110u);
  // The status of a failed Open stays readable afterwards.
  EXPECT_EQ(missing.LastResult(), 110u);
}

TEST_F(LineFileTest, PendingThenBlocksGiveTheRestOfTheFileUnchanged) {
  std::string body;
  // Since 7 is odd, i * 7 runs through all 256 byte values, CR, LF and NUL among them. Any line
  // handling applied to the body would change it.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7);
  dir_.Write("in", "Subject: x\r\n\r\n" + body);
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("in")), 0u);
  Str line;
  file.ReadLine(line);
  file.ReadLine(line);
  EXPECT_TRUE(line.empty());
  // Bytes already read into the buffer behind the empty line. ReadBlock does not deliver them
  // again, so leaving them out would lose the start of the body.
  std::string rest(file.PendingData(), file.PendingCount());
  size_t n = 0;
  // The end of the file is a successful read of zero bytes, not an error.
  do {
    ASSERT_EQ(file.ReadBlock(LineFile::kBufferSize, n), 0u);
    rest.append(file.buffer(), n);
  } while (n != 0);
  EXPECT_EQ(rest, body);
}

TEST_F(LineFileTest, WriteTextBuffersUntilFlush) {
  dir_.Write("out", "");
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("out"), LineFile::kWriterMode), 0u);
  file.WriteText("one ");
  file.WriteText("line");
  EXPECT_EQ(dir_.Read("out"), "");
  EXPECT_EQ(file.Flush(), 0u);
  // Close does not flush: text written after the last Flush never reaches the file, so a writer
  // has to flush before closing.
  file.WriteText(" lost");
  file.Close();
  EXPECT_EQ(dir_.Read("out"), "one line");
}

TEST_F(LineFileTest, LargeOutputIsWrittenWhole) {
  dir_.Write("out", "");
  LineFile file;
  ASSERT_EQ(file.Open(dir_.At("out"), LineFile::kWriterMode), 0u);
  std::string expected;
  // About 165,000 bytes in small pieces, more than a buffer of 65,536 holds, so WriteText has to
  // empty it on the way. The single text of 100,000 bytes that follows is larger than the buffer
  // by itself and must still come after what is waiting there.
  for (int i = 0; i < 3000; ++i) {
    std::string text = std::to_string(i) + std::string(i % 100, '.') + "\r\n";
    expected += text;
    ASSERT_EQ(file.WriteText(text), 0u);
  }
  std::string big(100000, 'B');
  file.WriteText(big);
  expected += big;
  ASSERT_EQ(file.Flush(), 0u);
  file.Close();
  EXPECT_EQ(dir_.Read("out"), expected);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST(LineFileCopyTest, CopyBlockMovesTheRestAfterThePendingBytes) {
  test::TempDir dir;
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  dir.Write("in", "Header: x\r\n\r\n" + body);
  dir.Write("out", "");
  LineFile in;
  ASSERT_EQ(in.Open(dir.At("in")), 0u);
  Str line;
  in.ReadLine(line);
  in.ReadLine(line);
  os::File out;
  ASSERT_EQ(out.Open(dir.At("out"), os::kAccessWriteOnly | os::kShareDenyWrite,
                     os::OpenAction::kOpenExisting),
            0u);
  ASSERT_EQ(out.Write(in.PendingData(), in.PendingCount()), 0u);
  size_t n = 0;
  do {
    // The size is an upper limit, and a block may be shorter. Only a count of zero means the end.
    ASSERT_EQ(in.CopyBlock(out, 100000, n), 0u);
    EXPECT_LE(n, 100000u);
  } while (n != 0);
  out.Close();
  EXPECT_EQ(dir.Read("out"), body);
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

struct AppendCase {
  size_t existing;      // bytes already in the output file
  bool header;          // two header lines are read line by line first
  size_t body;          // bytes after them
  uint8_t table;        // kNoTable or a translation table
};

// Every byte value in turn, so that a translation that is skipped or applied
// twice shows.
std::string Bytes(size_t n, int step) {
  std::string s(n, '\0');
  // The term i / 65536 shifts the pattern by one in each further 64 KiB. Without it the bytes
  // would repeat every 256, and a block copied twice or out of place would look right: byte 0 is
  // 0, byte 65536 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * step + i / 65536);
  return s;
}

TEST(LineFileAppendTest, TheRestArrivesWholeAtAnyOffsetTranslatedOnlyWhenAsked) {
  const AppendCase cases[] = {
      {0, false, 0, kNoTable},
      {0, false, 1, kNoTable},
      {0, false, 65536, kNoTable},
      {0, false, 300001, kNoTable},
      {1, false, 65537, kNoTable},
      {4096, false, 200000, kNoTable},       // same distance past a page: in the kernel
      {4140, false, 200000, kNoTable},       // through the buffer
      {65535, false, 131073, kNoTable},
      {65536, false, 131072, kNoTable},
      {100, true, 200000, kNoTable},
      {4096 - 13, true, 200000, kNoTable},   // offsets congruent after the header
      {0, false, 200000, 0},
      {4096, false, 200000, 0},
      {4140, true, 300000, 2},
      {0, false, (9u << 20) + 5, kNoTable},  // more than one in-kernel chunk
      {12345, false, (9u << 20) + 5, 0},
  };
  const std::string header = "Header: x\r\n\r\n";
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "existing " << c.existing << " header " << c.header
                                      << " body " << c.body << " table " << int(c.table));
    test::TempDir dir;
    const std::string existing = Bytes(c.existing, 3);
    const std::string body = Bytes(c.body, 7);
    dir.Write("in", (c.header ? header : "") + body);
    dir.Write("out", existing);
    LineFile in;
    ASSERT_EQ(in.Open(dir.At("in")), 0u);
    os::File out;
    ASSERT_EQ(out.Open(dir.At("out"), os::kAccessWriteOnly | os::kShareDenyWrite,
                       os::OpenAction::kOpenExisting),
              0u);
    uint64_t at = 0;
    ASSERT_EQ(out.SeekToEnd(&at), 0u);
    // The offset handed to AppendTo is the position in the output file, so it has to start behind
    // the existing bytes.
    ASSERT_EQ(at, c.existing);
    std::string expected = body;
    size_t pending = 0;
    if (c.header) {
      Str line;
      in.ReadLine(line);
      in.ReadLine(line);
      ASSERT_TRUE(line.empty());
      // The bytes already buffered go first, as the copies of a message do.
      ASSERT_EQ(out.Write(in.PendingData(), in.PendingCount()), 0u);
      // The direct write moved the output on, so the offset has to follow it. These bytes also
      // stay untranslated, since AppendTo applies the table only to what it copies itself.
      pending = in.PendingCount();
      at += pending;
      expected = body.substr(0, pending);
      std::string rest = body.substr(pending);
      TranslateBytes(c.table, rest.data(), rest.size());
      expected += rest;
    } else {
      TranslateBytes(c.table, expected.data(), expected.size());
    }
    uint64_t copied = 0;
    ASSERT_EQ(in.AppendTo(out, at, c.table, copied), 0u);
    // Only bytes moved by AppendTo count. With a header of 13 bytes and a first fill of 65,536,
    // 65,523 body bytes are pending; of a body of 300,000 that leaves 234,477.
    EXPECT_EQ(copied, c.body - pending);
    // RawOffset counts from the start of the input file, header and pending bytes included, and so
    // ends at the file's size.
    EXPECT_EQ(in.RawOffset(), (c.header ? header.size() : 0) + c.body);
    out.Close();
    in.Close();
    const std::string written = dir.Read("out");
    ASSERT_EQ(written.size(), existing.size() + expected.size());
    // The bytes that were in the output before must be untouched.
    EXPECT_TRUE(written.compare(0, existing.size(), existing) == 0);
    EXPECT_TRUE(written.compare(existing.size(), std::string::npos, expected) == 0);
  }
}

TEST(LineFileAppendTest, AFileNotOpenIsAnErrorAndMovesNothing) {
  test::TempDir dir;
  dir.Write("out", "");
  LineFile in;
  os::File out;
  ASSERT_EQ(out.Open(dir.At("out"), os::kAccessWriteOnly | os::kShareDenyWrite,
                     os::OpenAction::kOpenExisting),
            0u);
  // Runs once without a table and once with one, as both kinds of copy must refuse an input that
  // was never opened.
  for (uint8_t table : {kNoTable, uint8_t{0}}) {
    // A start value other than zero shows that the count is reset on failure too.
    uint64_t copied = 7;
    EXPECT_NE(in.AppendTo(out, 0, table, copied), 0u);
    EXPECT_EQ(copied, 0u);
  }
  out.Close();
  EXPECT_EQ(dir.Read("out"), "");
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST(LineFileAdoptTest, AnAdoptedFileIsWrittenThroughItsOpeningAndClosedWithIt) {
  test::TempDir dir;
  os::File file;
  ASSERT_EQ(file.Open(dir.At("new"), os::kAccessReadWrite | os::kShareDenyReadWrite,
                      os::OpenAction::kCreateNew),
            0u);
  LineFile out;
  out.Adopt(std::move(file));
  // Looking at the moved-from file is intended: Adopt takes the handle over, so that only the
  // LineFile closes it.
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(out.IsOpen());
  EXPECT_EQ(out.LastResult(), 0u);
  EXPECT_EQ(out.WriteText("header\r\n"), 0u);
  // WriteText only buffers, so the header is flushed before the block is written behind it.
  EXPECT_EQ(out.Flush(), 0u);
  std::string block(70000, 'b');
  EXPECT_EQ(out.WriteBlock(block.data(), block.size()), 0u);
  EXPECT_EQ(out.Close(), 0u);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(dir.Read("new"), "header\r\n" + block);
  // Closed with the LineFile: the file can be opened for writing again.
  LineFile again;
  EXPECT_EQ(again.Open(dir.At("new"), LineFile::kWriterMode), 0u);
}

}  // namespace
}  // namespace pv
