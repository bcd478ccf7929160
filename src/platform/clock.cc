// The local date and time, the counters and sleeping.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace internal {

DateTime CivilTime(int64_t utc_seconds, int32_t offset_seconds) {
  int64_t t = utc_seconds + offset_seconds;
  int64_t days = t / 86400;
  int64_t rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  DateTime d;
  d.hours = static_cast<int>(rest / 3600);
  d.minutes = static_cast<int>(rest / 60 % 60);
  d.seconds = static_cast<int>(rest % 60);
  // 1970-01-01 was a Thursday.
  d.weekday = static_cast<int>(((days % 7) + 11) % 7);
  // Days to a civil date in the proleptic Gregorian calendar, with eras of
  // 400 years starting on 1 March.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
  d.utc_offset_minutes = offset_seconds / 60;
  return d;
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The zone name of a rule as the C library reads it: three or more letters,
// or three or more letters, digits, "+" and "-" between "<" and ">".
bool SkipZoneName(std::string_view& text) {
  size_t n = 0;
  if (!text.empty() && text[0] == '<') {
    size_t end = 1;
    while (end < text.size() && (IsAsciiLetter(text[end]) || IsAsciiDigit(text[end]) || text[end] == '+' ||
                                 text[end] == '-')) {
      ++end;
    }
    if (end >= text.size() || text[end] != '>' || end - 1 < 3) return false;
    n = end + 1;
  } else {
    while (n < text.size() && IsAsciiLetter(text[n])) ++n;
    if (n < 3) return false;
  }
  text.remove_prefix(n);
  return true;
}

// A number of one or two digits, at most limit.
bool TakeField(std::string_view& text, int limit, int* value) {
  size_t n = 0;
  int v = 0;
  while (n < text.size() && n < 2 && IsAsciiDigit(text[n])) v = v * 10 + (text[n++] - '0');
  if (n == 0 || v > limit || (n < text.size() && IsAsciiDigit(text[n]))) return false;
  text.remove_prefix(n);
  *value = v;
  return true;
}

// "name[+-]hh[:mm[:ss]]" and nothing after it: the offset east of UTC (the
// rule's sign is the other way round).
bool ParseFixedRule(std::string_view text, int32_t* offset_seconds) {
  if (!SkipZoneName(text) || text.empty()) return false;
  int sign = -1;
  if (text[0] == '+' || text[0] == '-') {
    sign = text[0] == '-' ? 1 : -1;
    text.remove_prefix(1);
  }
  int hours = 0, minutes = 0, seconds = 0;
  if (!TakeField(text, 24, &hours)) return false;
  if (!text.empty() && text[0] == ':') {
    text.remove_prefix(1);
    if (!TakeField(text, 59, &minutes)) return false;
    if (!text.empty() && text[0] == ':') {
      text.remove_prefix(1);
      if (!TakeField(text, 59, &seconds)) return false;
    }
  }
  if (!text.empty()) return false;  // a daylight saving rule, or something else
  *offset_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
  return true;
}

// Whether the C library reads TZ value tz as UTC without looking at a file
// that could say otherwise.
bool IsUtcName(std::string_view tz) {
  static constexpr std::string_view kNames[] = {"UTC",     "UTC0",    "GMT",     "GMT0",          "UCT",
                                                "Zulu",    "Universal", "Etc/UTC", "Etc/GMT",     "Etc/UCT",
                                                "Etc/Zulu", "Etc/Universal"};
  for (std::string_view name : kNames) {
    if (tz == name) return true;
  }
  return false;
}

// What TZ value `value` says without a look at any file: kFixed with the
// offset (UTC by name, or TZ set but empty), kNotFixed, or kLookup with the
// offset of a fixed rule that holds unless a zone file of that name exists.
enum class ZoneAnswer { kFixed, kNotFixed, kLookup };

ZoneAnswer QuickZoneOffset(const char* value, int32_t* offset_seconds) {
  const char* tzdir = getenv("TZDIR");
  std::string_view tz(value);
  if (tz.empty()) {  // set but empty: the C library takes UTC
    *offset_seconds = 0;
    return tzdir == nullptr ? ZoneAnswer::kFixed : ZoneAnswer::kNotFixed;
  }
  if (tz[0] == ':') tz.remove_prefix(1);
  if (tz.empty() || tzdir != nullptr) return ZoneAnswer::kNotFixed;
  if (IsUtcName(tz)) {
    *offset_seconds = 0;
    return ZoneAnswer::kFixed;
  }
  int32_t offset = 0;
  if (!ParseFixedRule(tz, &offset)) return ZoneAnswer::kNotFixed;
  *offset_seconds = offset;
  return ZoneAnswer::kLookup;
}

bool ComputeFixedZoneOffset(const char* value, int32_t* offset_seconds) {
  int32_t offset = 0;
  const ZoneAnswer quick = QuickZoneOffset(value, &offset);
  if (quick == ZoneAnswer::kNotFixed) return false;
  if (quick == ZoneAnswer::kLookup) {
    std::string_view tz(value);
    if (tz[0] == ':') tz.remove_prefix(1);
    // The C library reads a zone file of that name first, where there is one.
    const std::string file = "/usr/share/zoneinfo/" + std::string(tz);
    struct stat st;
    if (fstatat(AT_FDCWD, file.c_str(), &st, 0) == 0 || errno != ENOENT) return false;
  }
  *offset_seconds = offset;
  return true;
}

}  // namespace

bool FixedZoneOffset(int32_t* offset_seconds) {
  const char* value = getenv("TZ");
  if (value == nullptr) return false;
  // A name of UTC is told at once (nothing kept, nothing written); the
  // answer that took a lookup is kept for the latest TZ value, which rarely
  // changes within a run.
  int32_t quick_offset = 0;
  const ZoneAnswer quick = QuickZoneOffset(value, &quick_offset);
  if (quick == ZoneAnswer::kNotFixed) return false;
  if (quick == ZoneAnswer::kFixed) {
    *offset_seconds = quick_offset;
    return true;
  }
  static std::string last_value;
  static bool last_known = false;
  static bool last_fixed = false;
  static int32_t last_offset = 0;
  if (!last_known || last_value != value) {
    last_value = value;
    last_fixed = ComputeFixedZoneOffset(value, &last_offset);
    last_known = true;
  }
  if (last_fixed) *offset_seconds = last_offset;
  return last_fixed;
}

}  // namespace internal

DateTime LocalDateTime() {
  time_t now = time(nullptr);
  int32_t offset = 0;
  // Without the C library's zone files where TZ says all there is to know:
  // the same fields, and none of the file reading.
  if (internal::FixedZoneOffset(&offset)) return internal::CivilTime(now, offset);
  struct tm tm = {};
  DateTime d;
  if (localtime_r(&now, &tm) == nullptr) return internal::CivilTime(now, 0);
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hours = tm.tm_hour;
  d.minutes = tm.tm_min;
  d.seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second shows as :59
  d.weekday = tm.tm_wday;
  d.utc_offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
  return d;
}

uint32_t MillisecondCounter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t SecondsCounter() { return static_cast<uint32_t>(time(nullptr)); }

void Sleep(uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace pv::os
