/*
 * Duplicates a header scan's result member by member, so a member added to either struct must also
 * be copied here.
 */
#include "message/analysed_header.h"

namespace pv {

void CopyHeader(AnalysedHeader& destination, const AnalysedHeader& source) {
  for (size_t i = 0; i < source.fields.size(); ++i) {
    HeaderField& to = destination.fields[i];
    const HeaderField& from = source.fields[i];
    to.start_line = from.start_line;
    to.line_count = from.line_count;
    to.changed = from.changed;
    // CopyAddresses appends, so old entries would stay in front without this; it also means source
    // and destination must be different objects, or the addresses are lost.
    to.addresses.Clear();
    CopyAddresses(to.addresses, from.addresses);
  }
  destination.content_type = source.content_type;
  destination.content_type_start_line = source.content_type_start_line;
  destination.content_type_line_count = source.content_type_line_count;
  // These positions index content_type, so they hold only together with the text copied above.
  destination.charset_start = source.charset_start;
  destination.charset_end = source.charset_end;
  destination.message_charset = source.message_charset;
  destination.has_from_line = source.has_from_line;
  destination.rmail_first_line = source.rmail_first_line;
  destination.bare_line_ends = source.bare_line_ends;
}

}  // namespace pv
