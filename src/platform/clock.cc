// The local date and time, the counters and sleeping.
#include <errno.h>
#include <time.h>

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

}  // namespace internal

DateTime LocalDateTime() {
  time_t now = time(nullptr);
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

void SleepMicroseconds(uint32_t microseconds) {
  struct timespec left;
  left.tv_sec = microseconds / 1000000;
  left.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace pv::os
