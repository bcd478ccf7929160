#include <gtest/gtest.h>
#include <time.h>

#include "platform/os.h"
#include "platform/posix_internal.h"
#include "platform/scoped_env.h"

namespace pv::os {
namespace {

TEST(LocalDateTimeTest, FollowsTheZone) {
  struct Case {
    const char* tz;
    int offset_minutes;
  } cases[] = {{"UTC0", 0}, {"XYZ-3", 180}, {"ABC+5:30", -330}};
  for (const Case& c : cases) {
    test::ScopedEnv env;
    env.Set("TZ", c.tz);
    DateTime d = LocalDateTime();
    time_t now = time(nullptr) + c.offset_minutes * 60;
    struct tm tm = {};
    gmtime_r(&now, &tm);
    EXPECT_EQ(d.utc_offset_minutes, c.offset_minutes) << c.tz;
    EXPECT_EQ(d.year, tm.tm_year + 1900) << c.tz;
    EXPECT_EQ(d.weekday, tm.tm_wday) << c.tz;
    long apart = (tm.tm_hour * 3600L + tm.tm_min * 60 + tm.tm_sec) - (d.hours * 3600L + d.minutes * 60 + d.seconds);
    EXPECT_LE((apart + 86400) % 86400, 2) << c.tz;
  }
}

// Where TZ names UTC or a fixed offset, the time is worked out without the
// C library's zone files, and comes out as the C library has it; anything
// else is left to the C library.
TEST(LocalDateTimeTest, FixedZonesAreWorkedOutAsTheCLibraryDoes) {
  struct Case {
    const char* tz;
    bool fixed;  // worked out here
    int offset_seconds;
  } cases[] = {
      {"UTC", true, 0},
      {":UTC", true, 0},
      {"", true, 0},
      {"GMT0", true, 0},
      {"Etc/UTC", true, 0},
      {"Zulu", true, 0},
      {"UTC0", true, 0},
      {"XYZ-3", true, 3 * 3600},
      {"ABC+5:30", true, -(5 * 3600 + 30 * 60)},
      {"<+0330>-3:30", true, 3 * 3600 + 30 * 60},
      {"ABC-24", true, 24 * 3600},
      {"ABC-1:02:03", true, 3600 + 2 * 60 + 3},
      {"ABC+0", true, 0},
      {":", false, 0},                   // the system's own zone
      {"EST5EDT", false, 0},             // a daylight saving rule (and a zone file)
      {"XYZ-3ABC,M3.5.0,M10.5.0", false, 0},
      {"Europe/Berlin", false, 0},       // a zone file
      {"AB-3", false, 0},                // a name too short for a rule
      {"ABC-25", false, 0},              // hours beyond 24
      {"ABC-3:60", false, 0},
      {"ABC-123", false, 0},
      {"ABC3x", false, 0},
      {"<AB>-3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    test::ScopedEnv env;
    env.Unset("TZDIR");
    env.Set("TZ", c.tz);
    int32_t offset = -1;
    EXPECT_EQ(internal::FixedZoneOffset(&offset), c.fixed);
    if (c.fixed) {
      EXPECT_EQ(offset, c.offset_seconds);
    }
    // The same fields as the C library's, read within one second.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const time_t before = time(nullptr);
      DateTime d = LocalDateTime();
      struct tm tm = {};
      localtime_r(&before, &tm);
      if (time(nullptr) != before) continue;
      EXPECT_EQ(d.utc_offset_minutes, tm.tm_gmtoff / 60);
      EXPECT_EQ(d.year, tm.tm_year + 1900);
      EXPECT_EQ(d.month, tm.tm_mon + 1);
      EXPECT_EQ(d.day, tm.tm_mday);
      EXPECT_EQ(d.hours, tm.tm_hour);
      EXPECT_EQ(d.minutes, tm.tm_min);
      EXPECT_EQ(d.seconds, tm.tm_sec);
      EXPECT_EQ(d.weekday, tm.tm_wday);
      break;
    }
  }
}

// A zone directory of the site's own may hold any file under any name: the
// C library is left to read it.
TEST(LocalDateTimeTest, AZoneDirectoryOfItsOwnIsLeftToTheCLibrary) {
  test::ScopedEnv env;
  env.Set("TZDIR", "/nonexistent-zone-directory");
  for (const char* tz : {"UTC", "XYZ-3", ""}) {
    env.Set("TZ", tz);
    int32_t offset = 0;
    EXPECT_FALSE(internal::FixedZoneOffset(&offset)) << tz;
  }
}

TEST(CountersTest, MonotonicAndSleep) {
  uint32_t before = MillisecondCounter();
  Sleep(20);
  uint32_t elapsed = MillisecondCounter() - before;
  EXPECT_GE(elapsed, 20u);
  uint32_t seconds = SecondsCounter();
  EXPECT_LE(static_cast<uint32_t>(time(nullptr)) - seconds, 1u);
}

TEST(ProcessFactsTest, EnvironmentAndDrive) {
  test::ScopedEnv env;
  env.Set("PLATFORM_TEST_VALUE", "x y");
  env.Unset("PLATFORM_TEST_UNSET");
  EXPECT_EQ(GetEnvironment("PLATFORM_TEST_VALUE"), "x y");
  EXPECT_EQ(GetEnvironment("PLATFORM_TEST_UNSET"), "");
  EXPECT_EQ(BootDriveNumber(), 3u);
  EXPECT_NE(ProcessId(), 0u);
}

}  // namespace
}  // namespace pv::os
