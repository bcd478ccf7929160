/*
 * Joins the mail directory, mailbox name and extension into one path and leaves the opening to
 * OpenSingleFileEntry; the layout object has no fields, so one static instance serves its callers.
 */
#include "delivery/uupc_mailbox.h"

#include <string>

#include "delivery/single_file_mailbox.h"

namespace pv {

namespace {

class UupcMailbox : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    std::string name = run.settings.maildir + std::string(mailbox);
    name += run.settings.mailext.view();
    return MailboxEntry(OpenSingleFileEntry(run, name, codes.blank_pair, kUupcSeparator,
                                            codes.separator, codes.length));
  }
};

}  // namespace

const MailboxLayout& UupcLayout() {
  static const UupcMailbox layout;
  return layout;
}

}  // namespace pv
