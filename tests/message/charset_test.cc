/*
 * Checks the byte translation tables between code page 866, KOI8-R and Windows-1251, the functions
 * that run buffers through them, and the lookups that turn names, labels and charset pairs into
 * table numbers. iconv serves as the independent reference for the tables between 866 and KOI8-R
 * and for the letters of those between 866 and Windows-1251. The two tables between KOI8-R and
 * Windows-1251 are then checked as compositions of these four, so they are only as right as the
 * tables they are built from. The buffer tests in turn take the tables as given and compare each
 * translated byte with its table entry.
 */
#include "message/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <string>

namespace pv {
namespace {

// One byte converted by the C library's own converter; -1 when the target code
// page has no such character.
int Convert(const char* to, const char* from, uint8_t byte) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no converter " << from << " -> " << to;
  // The EXPECT above only records the failure, so this return is what keeps iconv and iconv_close
  // from getting an invalid descriptor.
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char in = static_cast<char>(byte);
  unsigned char out[8];
  char* inPtr = &in;
  char* outPtr = reinterpret_cast<char*>(out);
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // iconv returns -1 for a character the target cannot hold. The eight bytes of room let a longer
  // result arrive whole, so that it is turned down here by its length.
  if (result == static_cast<size_t>(-1) || sizeof out - outLeft != 1) return -1;
  return out[0];
}

// The Unicode code point of a byte of a code page.
uint32_t CodePoint(const char* codePage, uint8_t byte) {
  // Naming the byte order keeps iconv from writing a byte order mark, so one character fills
  // exactly the four bytes of out.
  iconv_t cd = iconv_open("UTF-32LE", codePage);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no converter for " << codePage;
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char in = static_cast<char>(byte);
  unsigned char out[4] = {0, 0, 0, 0};
  char* inPtr = &in;
  char* outPtr = reinterpret_cast<char*>(out);
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  // The result is not looked at: a failed conversion leaves out at zero, and code point 0 is not a
  // Cyrillic letter.
  iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  // Lowest byte first: 0xE0 of CP1251 arrives as 30 04 00 00 and gives 0x430.
  return out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
}

// The range holds 64 letters, 32 capitals and 32 small ones. Yo lies outside it at 0x401 and
// 0x451, so the tests below count it among the bytes that stay unchanged.
bool IsCyrillicLetter(uint32_t codePoint) { return codePoint >= 0x410 && codePoint <= 0x44F; }

// The numbers run in pairs by source charset, which TableSource relies on when it is expected to
// return t / 2.
constexpr uint8_t kAltKoi = 0, kAltWin = 1, kKoiAlt = 2, kKoiWin = 3, kWinAlt = 4, kWinKoi = 5;

TEST(TranslationTablesTest, AsciiIsNeverChanged) {
  for (uint8_t t = 0; t < kTableCount; ++t) {
    const uint8_t* table = TranslationTable(t);
    ASSERT_NE(table, nullptr);
    for (int b = 0; b < 128; ++b) EXPECT_EQ(table[b], b) << "table " << int(t);
  }
  // The first number past the last table and the "no table" value both give null, so a caller must
  // check before indexing.
  EXPECT_EQ(TranslationTable(kTableCount), nullptr);
  EXPECT_EQ(TranslationTable(kNoTable), nullptr);
}

TEST(TranslationTablesTest, AltKoiAndKoiAltAreTheStandardConversions) {
  struct Full {
    uint8_t table;
    const char* from;
    const char* to;
  };
  for (const Full& f : {Full{kAltKoi, "CP866", "KOI8-R"}, Full{kKoiAlt, "KOI8-R", "CP866"}}) {
    const uint8_t* table = TranslationTable(f.table);
    int shared = 0;
    for (int b = 128; b < 256; ++b) {
      int expected = Convert(f.to, f.from, static_cast<uint8_t>(b));
      // Characters missing from the target are skipped here; the next test pins down what the
      // table does with them.
      if (expected < 0) continue;
      ++shared;
      EXPECT_EQ(table[b], expected) << f.from << " byte " << b;
    }
    // The count keeps the loop from passing with nothing compared: of the 128 upper bytes, 8 have
    // no counterpart.
    EXPECT_EQ(shared, 120) << f.from;
  }
}

TEST(TranslationTablesTest, AltKoiPairsTheEightCharactersWithoutCounterpart) {
  // Each pair is a code page 866 byte and the KOI8-R byte it is mapped to, though neither
  // character exists in the other code page. Giving them distinct targets is what lets KoiAlt undo
  // AltKoi without loss.
  const uint8_t pairs[8][2] = {{0xF2, 0x99}, {0xF3, 0x98}, {0xF4, 0x93}, {0xF5, 0x9B},
                               {0xF6, 0x9F}, {0xF7, 0x97}, {0xFC, 0xBF}, {0xFD, 0x9D}};
  const uint8_t* altKoi = TranslationTable(kAltKoi);
  for (const auto& pair : pairs) {
    EXPECT_LT(Convert("KOI8-R", "CP866", pair[0]), 0);
    EXPECT_LT(Convert("CP866", "KOI8-R", pair[1]), 0);
    EXPECT_EQ(altKoi[pair[0]], pair[1]);
  }
}

TEST(TranslationTablesTest, KoiAltUndoesAltKoiBothWays) {
  const uint8_t* altKoi = TranslationTable(kAltKoi);
  const uint8_t* koiAlt = TranslationTable(kKoiAlt);
  // Holding in both orders for all 256 values, this also proves that each table is a permutation:
  // no two bytes share a result.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(koiAlt[altKoi[b]], b);
    EXPECT_EQ(altKoi[koiAlt[b]], b);
  }
}

TEST(TranslationTablesTest, AltWinAndWinAltMoveTheLettersOnly) {
  struct Letters {
    uint8_t table;
    const char* from;
    const char* to;
  };
  for (const Letters& l : {Letters{kAltWin, "CP866", "CP1251"}, Letters{kWinAlt, "CP1251", "CP866"}}) {
    const uint8_t* table = TranslationTable(l.table);
    int letters = 0;
    for (int b = 128; b < 256; ++b) {
      if (IsCyrillicLetter(CodePoint(l.from, static_cast<uint8_t>(b)))) {
        ++letters;
        EXPECT_EQ(table[b], Convert(l.to, l.from, static_cast<uint8_t>(b))) << l.from << " " << b;
      } else {
        // Other bytes keep their value even where the two code pages give them different
        // characters.
        EXPECT_EQ(table[b], b) << l.from << " " << b;
      }
    }
    EXPECT_EQ(letters, 64) << l.from;
  }
  EXPECT_EQ(TranslationTable(kWinAlt)[0xA8], 0xA8);  // Yo of Windows-1251
  EXPECT_EQ(TranslationTable(kAltWin)[0xF0], 0xF0);  // Yo of code page 866
}

TEST(TranslationTablesTest, KoiWinAndWinKoiAreCompositions) {
  const uint8_t* altKoi = TranslationTable(kAltKoi);
  const uint8_t* altWin = TranslationTable(kAltWin);
  const uint8_t* koiAlt = TranslationTable(kKoiAlt);
  const uint8_t* winAlt = TranslationTable(kWinAlt);
  for (int b = 0; b < 256; ++b) {
    // The way leads through code page 866. KOI8-R 0xC1 first becomes 0xA0, then 0xE0.
    EXPECT_EQ(TranslationTable(kKoiWin)[b], altWin[koiAlt[b]]) << b;
    EXPECT_EQ(TranslationTable(kWinKoi)[b], altKoi[winAlt[b]]) << b;
  }
  EXPECT_EQ(TranslationTable(kKoiWin)[0xC1], 0xE0);  // small a
  // 0xB3 becomes 0xF0 in code page 866, and the second step leaves that byte alone because Yo is
  // not among the moved letters.
  EXPECT_EQ(TranslationTable(kKoiWin)[0xB3], 0xF0);  // capital Yo
}

TEST(TranslateTest, TranslatesInPlaceThroughTheTable) {
  std::string all(256, '\0');
  // Each byte value sits at its own index, so the translated buffer must equal the table itself.
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  for (uint8_t t = 0; t < kTableCount; ++t) {
    std::string bytes = all;
    TranslateBytes(t, bytes.data(), bytes.size());
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(static_cast<uint8_t>(bytes[b]), TranslationTable(t)[b]) << int(t) << " " << b;
    }
  }
  std::string unchanged = all;
  TranslateBytes(kNoTable, unchanged.data(), unchanged.size());
  EXPECT_EQ(unchanged, all);
  TranslateBytes(kAltKoi, unchanged.data() + 200, 0);
  EXPECT_EQ(unchanged, all);
  // Only the last byte is handed over; the 255 before it must stay as they were.
  TranslateBytes(kAltKoi, unchanged.data() + 255, 1);
  EXPECT_EQ(static_cast<uint8_t>(unchanged[255]), TranslationTable(kAltKoi)[255]);
  EXPECT_EQ(unchanged.substr(0, 255), all.substr(0, 255));
}

// Long buffers go through the lookup many bytes at a time: every byte value
// at every position of a block, at every start and length around the width
// of one step, comes out as its table entry.
TEST(TranslateTest, EveryByteAtEveryPositionOfLongBuffersGoesThroughTheTable) {
  std::string pattern;
  // 167 is odd, so every full run of 256 bytes holds each value once. Adding i / 256 shifts the
  // next run by one, which puts the values at other positions.
  for (int i = 0; i < 3 * 256 + 77; ++i) pattern += static_cast<char>((i * 167 + i / 256) & 0xFF);
  pattern += std::string(100, 'a');  // a stretch of ASCII
  // Alternates 0x80 and 0xFF, the two ends of the upper half.
  for (int i = 0; i < 40; ++i) pattern += static_cast<char>(0x80 + (i & 1) * 0x7F);
  for (uint8_t t = 0; t < kTableCount; ++t) {
    const uint8_t* map = TranslationTable(t);
    for (size_t start = 0; start < 33; ++start) {
      // Lengths just below, at and just above 32, then 64 and 95, and at last everything from
      // start to the end.
      for (size_t length : {size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{95}, pattern.size() - start}) {
        std::string bytes = pattern;
        std::string expected = pattern;
        for (size_t i = start; i < start + length; ++i) {
          expected[i] = static_cast<char>(map[static_cast<uint8_t>(pattern[i])]);
        }
        TranslateBytes(t, bytes.data() + start, length);
        // The whole buffer is compared, so a write before start or past start + length fails as
        // well.
        ASSERT_TRUE(bytes == expected) << "table " << int(t) << " start " << start << " length " << length;
      }
    }
  }
}

TEST(TranslateTest, TranslateTextKeepsTheLength) {
  Str text("Re: \xE0\xE1\xA8 x");  // Windows-1251 small a, small be, capital Yo
  // 0xE0 goes through 866 as 0xA0 and comes out as 0xC1.
  TranslateText(kWinKoi, text);
  // 0xA8 is read as a code page 866 byte (small i), not as Windows-1251 Yo.
  EXPECT_EQ(text, "Re: \xC1\xC2\xC9 x");
  Str empty;
  TranslateText(kWinKoi, empty);
  EXPECT_TRUE(empty.empty());
}

struct XlatCase {
  const char* name;
  // 0 to 5 are table numbers. A single charset is 0x80 plus 0, 1 or 2 in the order alt, koi, win,
  // and 0xFF stands for no translation.
  XlatCode code;
};

TEST(ParseXlatNameTest, AcceptsTheNamesInAnyCase) {
  const XlatCase cases[] = {
      {"alt-koi", 0}, {"ALT-WIN", 1}, {"Koi-Alt", 2}, {"KOI-WIN", 3}, {"win-alt", 4}, {"WIN-KOI", 5},
      {"ALT", 0x80},  {"Koi", 0x81},  {"win", 0x82},  {"NONE", 0xFF}, {"no", 0xFF},   {"0", 0xFF},
  };
  for (const XlatCase& c : cases) {
    XlatCode code = kXlatNotSet;
    EXPECT_TRUE(ParseXlatName(c.name, code)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST(ParseXlatNameTest, RejectsAnythingElseAndLeavesTheCode) {
  for (const char* name : {"KOI8", "ALT KOI", "", " ALT", "ALT ", "ALT-ALT", "00", "NON", "KOI-"}) {
    // No accepted name yields this value, so any write by a failing call would show.
    XlatCode code = 0x1234;
    EXPECT_FALSE(ParseXlatName(name, code)) << name;
    EXPECT_EQ(code, 0x1234) << name;
  }
}

struct LabelCase {
  const char* label;
  Charset charset;
};

TEST(CharsetTest, RecognisesTheUpperCaseLabels) {
  // The match is exact and case-sensitive: quotes, a trailing blank or small letters give
  // kCharsetNone, so a caller has to strip and upper-case a label first.
  const LabelCase cases[] = {
      {"IBM866", kCharsetAlt},       {"CP866", kCharsetAlt},        {"X-CP866", kCharsetAlt},
      {"X-CP866-U", kCharsetAlt},    {"KOI8-R", kCharsetKoi},       {"KOI8-U", kCharsetKoi},
      {"X-KOI8-R", kCharsetKoi},     {"X-KOI8-U", kCharsetKoi},     {"WINDOWS-1251", kCharsetWin},
      {"CP1251", kCharsetWin},       {"X-CP1251", kCharsetWin},     {"WINDOWS1251", kCharsetWin},
      {"koi8-r", kCharsetNone},      {"UTF-8", kCharsetNone},       {"", kCharsetNone},
      {"KOI8", kCharsetNone},        {"\"KOI8-R\"", kCharsetNone},  {"CP866 ", kCharsetNone},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(CharsetFromLabel(c.label), c.charset) << c.label;
}

TEST(CharsetTest, WritesItsOwnLabels) {
  EXPECT_EQ(CharsetLabel(kCharsetAlt), "IBM866");
  // Written in small letters, a form CharsetFromLabel does not recognise unless it is upper-cased.
  EXPECT_EQ(CharsetLabel(kCharsetKoi), "koi8-r");
  EXPECT_EQ(CharsetLabel(kCharsetWin), "windows-1251");
  EXPECT_EQ(CharsetLabel(kCharsetNone), "");
}

TEST(CharsetTest, PairTableNamesTheTableForEachDirection) {
  // Rows are the source and columns the target, both in the order alt, koi, win; the diagonal
  // needs no table.
  const uint8_t expected[3][3] = {{kNoTable, kAltKoi, kAltWin},
                                  {kKoiAlt, kNoTable, kKoiWin},
                                  {kWinAlt, kWinKoi, kNoTable}};
  for (Charset s = 0; s < 3; ++s) {
    for (Charset t = 0; t < 3; ++t) {
      EXPECT_EQ(PairTable(s, t), expected[s][t]) << int(s) << " " << int(t);
      // Only the two low bits count.
      EXPECT_EQ(PairTable(s | 0x84, t | 0x40), expected[s][t]) << int(s) << " " << int(t);
    }
    EXPECT_EQ(PairTable(s, kCharsetNone), kNoTable);
    EXPECT_EQ(PairTable(kCharsetNone, s), kNoTable);
    // 3 fits in the two low bits but names no charset.
    EXPECT_EQ(PairTable(s, 3), kNoTable);
  }
}

TEST(CharsetTest, EveryTableKnowsItsSourceAndTarget) {
  for (uint8_t t = 0; t < kTableCount; ++t) {
    EXPECT_EQ(TableSource(t), t / 2);
    // Source and target must lead back to the same number: table 3 gives koi and win, and that
    // pair gives 3.
    EXPECT_EQ(PairTable(TableSource(t), TableTarget(t)), t) << int(t);
  }
  EXPECT_EQ(TableTarget(kNoTable), kCharsetNone);
  EXPECT_EQ(TableSource(kNoTable), kCharsetNone);
}

}  // namespace
}  // namespace pv
