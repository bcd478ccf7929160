// A copy of a file onto its own end moves what the file held when it was
// opened, once, and ends.
#include <gtest/gtest.h>

#include <string>

#include "message/charset.h"
#include "message/line_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

TEST(LineFileSelfAppendTest, AFileAppendedToItselfGetsOneCopyOfWhatItHeld) {
  test::FileSizeLimit cap(16u << 20);
  for (size_t size : {size_t{100}, size_t{65536 + 3}, size_t{300000}}) {
    for (uint8_t table : {kNoTable, uint8_t{0}}) {
      test::TempDir dir;
      std::string bytes;
      for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>('a' + i % 26);
      bytes.resize(size);
      dir.Write("box", bytes);
      LineFile in;
      ASSERT_EQ(in.Open(dir.At("box"), LineFile::kReaderMode), 0u);
      os::File out;
      ASSERT_EQ(out.Open(dir.At("box"), os::kAccessWriteOnly | os::kShareDenyWrite,
                         os::OpenAction::kOpenExisting),
                0u);
      uint64_t at = 0;
      ASSERT_EQ(out.SeekToEnd(&at), 0u);
      // What a mailbox entry writes before the message.
      ASSERT_EQ(out.Write("\r\n\r\n", 4), 0u);
      uint64_t copied = 0;
      EXPECT_EQ(in.AppendTo(out, at + 4, table, copied), 0u) << size;
      EXPECT_EQ(copied, size);
      out.Close();
      in.Close();
      std::string expected = bytes;
      TranslateBytes(table, expected.data(), expected.size());
      EXPECT_TRUE(dir.Read("box") == bytes + "\r\n\r\n" + expected) << size << " " << int(table);
    }
  }
}

}  // namespace
}  // namespace pv
