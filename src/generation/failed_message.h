// The failed message inside a delivery-error report.
//
// WriteFailedMessageSection appends, at the current position of an open
// report file, the message that could not be delivered, read from the file as
// it arrived (not a working copy). A leading RMAIL envelope ("RMAIL.EXE" in
// any letter case and the envelope lines after it) is left out. The header
// lines are re-terminated with CR LF, whatever their length; the body is
// copied byte for byte, line ends included.
//
//   BODY   the whole message          HEADER  the header lines only, without
//                                             the empty line that ends them
//   FILE   the whole message alone, without lead-in, closing or ">" (the
//          saved copy a FILE report names)
//
// In BODY and HEADER an envelope "From " line that begins the message is left
// out, so that the copy begins with its header; a ">" is put in front of the
// first line when the header holds an envelope "From " line further down. The
// message is wrapped either as the
// "message/rfc822" part of a multipart report (USEMIME on, the report's
// boundary) or between two rulers of 24 hyphens. The file is not closed.
// Every failure is fatal.
#pragma once

#include <string_view>

#include "platform/os.h"
#include "settings/settings.h"

namespace pv {

struct FailedMessageSection {
  std::string_view message_file;  // the message as it arrived
  bool has_from_line = false;     // its header holds an envelope "From " line
  ReportMode mode = kReportBody;  // BODY, HEADER or FILE
  std::string_view boundary;      // the report's boundary, used when USEMIME is on
};

void WriteFailedMessageSection(const Settings& settings, os::File& file,
                               const FailedMessageSection& section);

}  // namespace pv
