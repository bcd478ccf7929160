#include "message/charset.h"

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

void TranslateBytes(uint8_t table, char* buffer, size_t length) {
  if (table >= kTableCount) return;
  const uint8_t* map = kTranslationTables[table];
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) bytes[i] = map[bytes[i]];
}

void TranslateText(uint8_t table, Str& text) { TranslateBytes(table, text.data(), text.size()); }

const uint8_t* TranslationTable(uint8_t table) {
  return table < kTableCount ? kTranslationTables[table] : nullptr;
}

}  // namespace pv
