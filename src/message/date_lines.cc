/*
 * Formats one clock reading into an envelope line, an asctime date or a Date header. Each
 * formatter appends its pieces to a Str in a fixed order, sharing the helpers for names, clock
 * time and zone offset. The overloads without an argument read the local clock once and pass that
 * reading on, so the parts of a stamp belong to the same moment.
 */
#include "message/date_lines.h"

#include <string_view>

namespace pv {

namespace {

constexpr std::string_view kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Names of readings outside their range come out empty rather than garbled.
std::string_view DayName(int weekday) {
  return weekday >= 0 && weekday < 7 ? kDayNames[weekday] : std::string_view("");
}

std::string_view MonthName(int month) {
  // Months count from 1 and the table from 0, so 12 reads entry 11, "Dec"; weekdays start at 0 for
  // "Sun" and need no shift.
  return month >= 1 && month <= 12 ? kMonthNames[month - 1] : std::string_view("");
}

Str TwoDigits(int value) { return PadLeft(IntToStr(value), 2, '0'); }

Str ClockTime(const os::DateTime& now) {
  return TwoDigits(now.hours) + ":" + TwoDigits(now.minutes) + ":" + TwoDigits(now.seconds);
}

// "+HHMM" or "-HHMM".
Str ZoneOffset(int offsetMinutes) {
  Str out(offsetMinutes < 0 ? "-" : "+");
  // The sign is already written, so the division works on the magnitude: -210 gives 3 and 30,
  // hence "-0330".
  int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  out += TwoDigits(magnitude / 60);
  out += TwoDigits(magnitude % 60);
  return out;
}

}  // namespace

Str EnvelopeFromLine(const os::DateTime& now) {
  Str line("From Postvane ");
  line += DayName(now.weekday);
  line += ' ';
  line += MonthName(now.month);
  line += ' ';
  line += TwoDigits(now.day);
  line += ' ';
  line += ClockTime(now);
  line += ' ';
  line += IntToStr(now.year);
  line += "\r\n";
  return line;
}

Str EnvelopeFromLine() { return EnvelopeFromLine(os::LocalDateTime()); }

Str AsctimeDate(const os::DateTime& now) {
  Str text(DayName(now.weekday));
  text += ' ';
  text += MonthName(now.month);
  text += ' ';
  text += PadLeft(IntToStr(now.day), 2, ' ');
  text += ' ';
  text += ClockTime(now);
  text += ' ';
  text += IntToStr(now.year);
  return text;
}

Str DateHeaderLine(const os::DateTime& now) {
  Str line("Date: ");
  line += DayName(now.weekday);
  line += ", ";
  line += IntToStr(now.day);
  line += ' ';
  line += MonthName(now.month);
  line += ' ';
  line += IntToStr(now.year);
  line += ' ';
  line += ClockTime(now);
  line += ' ';
  line += ZoneOffset(now.utc_offset_minutes);
  return line;
}

Str DateHeaderLine() { return DateHeaderLine(os::LocalDateTime()); }

}  // namespace pv
