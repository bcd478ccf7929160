#include <gtest/gtest.h>
#include <time.h>

#include "platform/os.h"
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
