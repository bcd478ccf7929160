#include "message/charset.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/processor_features.h"

namespace pv {

extern const uint8_t kTranslationTables[kTableCount][256];

namespace {

struct XlatName {
  std::string_view name;
  XlatCode code;
};

constexpr XlatName kXlatNames[] = {
    {"ALT", kXlatCharsetBase + kCharsetAlt}, {"KOI", kXlatCharsetBase + kCharsetKoi},
    {"WIN", kXlatCharsetBase + kCharsetWin}, {"ALT-KOI", 0},
    {"ALT-WIN", 1},                          {"KOI-ALT", 2},
    {"KOI-WIN", 3},                          {"WIN-ALT", 4},
    {"WIN-KOI", 5},                          {"NONE", kXlatNoTranslation},
    {"NO", kXlatNoTranslation},              {"0", kXlatNoTranslation},
};

struct LabelCharset {
  std::string_view label;
  Charset charset;
};

constexpr LabelCharset kLabels[] = {
    {"IBM866", kCharsetAlt},       {"CP866", kCharsetAlt},    {"X-CP866", kCharsetAlt},
    {"X-CP866-U", kCharsetAlt},    {"KOI8-R", kCharsetKoi},   {"KOI8-U", kCharsetKoi},
    {"X-KOI8-R", kCharsetKoi},     {"X-KOI8-U", kCharsetKoi}, {"WINDOWS-1251", kCharsetWin},
    {"CP1251", kCharsetWin},       {"X-CP1251", kCharsetWin}, {"WINDOWS1251", kCharsetWin},
};

constexpr std::string_view kWrittenLabels[] = {"IBM866", "koi8-r", "windows-1251"};

// [source][target], indexed by the two low bits of each.
constexpr uint8_t kPairTables[4][4] = {
    {kNoTable, 0, 1, kNoTable},
    {2, kNoTable, 3, kNoTable},
    {4, 5, kNoTable, kNoTable},
    {kNoTable, kNoTable, kNoTable, kNoTable},
};

constexpr Charset kTableTargets[kTableCount] = {kCharsetKoi, kCharsetWin, kCharsetAlt,
                                                kCharsetWin, kCharsetAlt, kCharsetKoi};

}  // namespace

bool ParseXlatName(std::string_view name, XlatCode& code) {
  for (const XlatName& entry : kXlatNames) {
    if (EqualsNoCase(name, entry.name)) {
      code = entry.code;
      return true;
    }
  }
  return false;
}

Charset CharsetFromLabel(std::string_view label) {
  for (const LabelCharset& entry : kLabels) {
    if (label == entry.label) return entry.charset;
  }
  return kCharsetNone;
}

std::string_view CharsetLabel(Charset charset) {
  return charset <= kCharsetWin ? kWrittenLabels[charset] : std::string_view("");
}

uint8_t PairTable(Charset source, Charset target) { return kPairTables[source & 3][target & 3]; }

Charset TableSource(uint8_t table) {
  return table < kTableCount ? static_cast<Charset>(table / 2) : kCharsetNone;
}

Charset TableTarget(uint8_t table) { return table < kTableCount ? kTableTargets[table] : kCharsetNone; }

namespace {

void TranslateEachByte(const uint8_t* map, unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) bytes[i] = map[bytes[i]];
}

#if defined(__x86_64__)
// 32 bytes at a time. The low half of every table is the identity, so a byte
// below 0x80 stays; the upper half is eight rows of 16 entries, each looked
// up for all 32 bytes at once by a byte shuffle whose index is the low
// nibble for the bytes of that row and has its top bit set (which makes the
// shuffle give 0) for every other byte. No byte takes a branch of its own.
__attribute__((target("avx2"))) void TranslateWide(const uint8_t* map, unsigned char* bytes,
                                                   size_t length) {
  __m256i rows[8];
  for (int r = 0; r < 8; ++r) {
    rows[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 128 + 16 * r)));
  }
  const __m256i past_row = _mm256_set1_epi8(0x70);
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(bytes + i);
    const __m256i x = _mm256_loadu_si256(at);
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
    if (_mm256_testz_si256(upper, upper)) continue;  // all ASCII
    __m256i result = _mm256_andnot_si256(upper, x);
    for (int r = 0; r < 8; ++r) {
      // x - row start is 0 to 15 in the row; the saturating add keeps
      // those below 0x80 and puts every other byte at 0x80 or above.
      const __m256i index =
          _mm256_adds_epu8(_mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(0x80 + 16 * r))), past_row);
      result = _mm256_or_si256(result, _mm256_shuffle_epi8(rows[r], index));
    }
    _mm256_storeu_si256(at, result);
  }
  TranslateEachByte(map, bytes + i, length - i);
}

// Read from what the C library found of the processor at its start (AVX2
// present and its registers saved by the system), not asked of the processor
// again: the compiler's own query would add a start-up pass of processor
// queries to every run, each one a trap on a virtual machine.
bool HasWideLookup() { return os::ProcessorHasAvx2(); }
#endif

}  // namespace

void TranslateBytes(uint8_t table, char* buffer, size_t length) {
  if (table >= kTableCount) return;
  const uint8_t* map = kTranslationTables[table];
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
#if defined(__x86_64__)
  if (length >= 32 && HasWideLookup()) {
    TranslateWide(map, bytes, length);
    return;
  }
#endif
  TranslateEachByte(map, bytes, length);
}

void TranslateText(uint8_t table, Str& text) { TranslateBytes(table, text.data(), text.size()); }

const uint8_t* TranslationTable(uint8_t table) {
  return table < kTableCount ? kTranslationTables[table] : nullptr;
}

}  // namespace pv
