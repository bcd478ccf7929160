// Stored reports compared byte for byte, with what cannot be known in
// advance, the moment each was written, replaced by fixed words.
#pragma once

#include <regex>
#include <string>

namespace pv::test {

// The mailbox with every report's envelope line ("From Postvane" and the
// date) replaced by "FROM" and every "Date:" line by "DATE", line ends kept.
inline std::string WithoutReportMoments(const std::string& mailbox) {
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\r\n)");
  static const std::regex kDateLine(
      R"(Date: [A-Z][a-z]{2}, \d\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  return std::regex_replace(std::regex_replace(mailbox, kFromLine, "FROM\r\n"), kDateLine, "DATE\r\n");
}

}  // namespace pv::test
