/*
 * Checks the texts made from a clock reading: the envelope line, the Date header line and the
 * asctime form. The first two tests fill in a reading by hand, so the expected texts are exact.
 * The last test calls the forms without an argument, whose result changes with the clock, and so
 * checks only prefix, length, line end and sign.
 */
#include "message/date_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

// The weekday counts from 0 for Sunday and is not checked against the date: the row for 29
// February 2024 passes 0 and expects "Sun".
os::DateTime Reading(int year, int month, int day, int hours, int minutes, int seconds,
                     int weekday, int offsetMinutes) {
  os::DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hours = hours;
  t.minutes = minutes;
  t.seconds = seconds;
  t.weekday = weekday;
  t.utc_offset_minutes = offsetMinutes;
  return t;
}

struct DateCase {
  os::DateTime now;
  const char* envelope;
  const char* date;
};

TEST(DateLinesTest, WriteTheReadingInTheFixedFormats) {
  // The offset is in minutes east: 345 is 5 * 60 + 45 and gives +0545, -210 gives -0330. The
  // envelope pads the day to "07", the Date header writes a bare "7".
  const DateCase cases[] = {
      {Reading(2026, 12, 7, 9, 5, 3, 1, 300), "From Postvane Mon Dec 07 09:05:03 2026\r\n",
       "Date: Mon, 7 Dec 2026 09:05:03 +0500"},
      {Reading(2026, 1, 1, 0, 0, 0, 4, 0), "From Postvane Thu Jan 01 00:00:00 2026\r\n",
       "Date: Thu, 1 Jan 2026 00:00:00 +0000"},
      {Reading(2026, 3, 21, 23, 59, 59, 6, -210), "From Postvane Sat Mar 21 23:59:59 2026\r\n",
       "Date: Sat, 21 Mar 2026 23:59:59 -0330"},
      {Reading(1999, 12, 31, 12, 30, 45, 5, 345), "From Postvane Fri Dec 31 12:30:45 1999\r\n",
       "Date: Fri, 31 Dec 1999 12:30:45 +0545"},
      {Reading(2024, 2, 29, 18, 0, 9, 0, -600), "From Postvane Sun Feb 29 18:00:09 2024\r\n",
       "Date: Sun, 29 Feb 2024 18:00:09 -1000"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(EnvelopeFromLine(c.now), c.envelope);
    EXPECT_EQ(DateHeaderLine(c.now), c.date);
  }
}

TEST(DateLinesTest, AsctimeDatePadsTheDayWithASpace) {
  const struct {
    os::DateTime now;
    const char* text;
  } cases[] = {
      {Reading(2026, 12, 7, 9, 5, 3, 1, 300), "Mon Dec  7 09:05:03 2026"},
      {Reading(2026, 3, 21, 23, 59, 59, 6, -210), "Sat Mar 21 23:59:59 2026"},
      {Reading(2026, 1, 1, 0, 0, 0, 4, 0), "Thu Jan  1 00:00:00 2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsctimeDate(c.now), c.text);
}

TEST(DateLinesTest, TheClockReadingFormsHaveTheSameShape) {
  std::string envelope = EnvelopeFromLine().str();
  EXPECT_EQ(envelope.rfind("From Postvane ", 0), 0u);
  EXPECT_EQ(envelope.size(), std::string("From Postvane Mon Dec 07 09:05:03 2026\r\n").size());
  EXPECT_EQ(envelope.substr(envelope.size() - 2), "\r\n");

  std::string date = DateHeaderLine().str();
  EXPECT_EQ(date.rfind("Date: ", 0), 0u);
  // Keeps the index size() - 5 below from wrapping on a short text.
  ASSERT_GE(date.size(), 6u);
  char sign = date[date.size() - 5];
  EXPECT_TRUE(sign == '+' || sign == '-') << date;
  EXPECT_EQ(date.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace pv
