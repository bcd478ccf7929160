/*
 * Checks the single log line written for a trap or a signal. Each test fills an os::TrapReport,
 * and Format passes it with a fixed moment to FormatTrapLine, which writes into a caller's buffer.
 * The exception code and the flags has_access and has_module decide which parts appear in the
 * line.
 */
#include "frame/trap_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pv {
namespace {

// Day and month differ, so the expected 05/03/2026 also proves that the day comes first.
os::DateTime Moment() {
  os::DateTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 5;
  t.hours = 7;
  t.minutes = 4;
  t.seconds = 9;
  return t;
}

std::string Format(const os::TrapReport& report) {
  char line[256];
  size_t n = FormatTrapLine(report, Moment(), line);
  // Built from the returned length, so the test does not depend on a terminating NUL.
  return std::string(line, n);
}

TEST(TrapLogTest, SignalLines) {
  struct Case {
    uint32_t signal;
    const char* name;
  } cases[] = {{1, "(Ctrl+C)"}, {3, "(Kill)"}, {4, "(Ctrl+Break)"}, {9, "(Unknown)"}};
  for (const Case& c : cases) {
    os::TrapReport r;
    r.exception = 0xC0010003u;
    r.signal_number = c.signal;
    EXPECT_EQ(Format(r), "05/03/2026 07:04:09 FATAL ERROR: Got signal " + std::to_string(c.signal) +
                             " " + c.name + "\r\n");
  }
}

TEST(TrapLogTest, AccessViolationWritesFullWidthAddresses) {
  os::TrapReport r;
  r.exception = 0xC0000005u;
  r.address = 0x00007F12345678ABull;
  r.has_access = true;
  r.access_code = 1;
  r.access_address = 0x10;
  EXPECT_EQ(Format(r),
            "05/03/2026 07:04:09 FATAL ERROR: Trap C0000005 at 00007F12345678AB Code = 00000001 "
            "Address = 0000000000000010\r\n");
  // The access fields are still set from above, yet Code and Address must vanish: they belong to
  // exception C0000005 only.
  r.exception = 0xC0000094u;
  EXPECT_EQ(Format(r), "05/03/2026 07:04:09 FATAL ERROR: Trap C0000094 at 00007F12345678AB\r\n");
  r.has_module = true;
  std::snprintf(r.module_name, sizeof r.module_name, "POSTVANE");
  r.module_object = 1;
  r.module_offset = 0x1234;
  EXPECT_EQ(Format(r),
            "05/03/2026 07:04:09 FATAL ERROR: Trap C0000094 at 00007F12345678AB "
            "(POSTVANE:00000001:0000000000001234)\r\n");
}

}  // namespace
}  // namespace pv
