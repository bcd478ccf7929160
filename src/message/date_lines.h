// The time stamps the router writes into messages, made from one reading of
// the local clock.
//
// EnvelopeFromLine: "From Postvane Mon Dec 07 09:05:03 2026" + CR LF (the day
// of month in two digits). DateHeaderLine: "Date: Mon, 7 Dec 2026 09:05:03
// +0100" without a line end (the day of month unpadded, then the local offset
// from UTC of that moment as a sign and four digits HHMM). AsctimeDate: the
// date of an mbox envelope line, "Mon Dec  7 09:05:03 2026" (the day of month
// padded with a space to two places), without a line end.
#pragma once

#include "frame/text.h"
#include "platform/os.h"

namespace pv {

Str EnvelopeFromLine(const os::DateTime& now);
Str EnvelopeFromLine();  // reads os::LocalDateTime()

Str AsctimeDate(const os::DateTime& now);

Str DateHeaderLine(const os::DateTime& now);
Str DateHeaderLine();  // reads os::LocalDateTime()

}  // namespace pv
