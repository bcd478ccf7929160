/*
 * Passes its one location code for the file's failures and gives no separator; codes.length goes
 * on too, so that a known length reaches the tail record.
 */
#include "delivery/pop3d_mailbox.h"

#include <string>

#include "delivery/single_file_mailbox.h"

namespace pv {

namespace {

class Pop3dMailbox : public MailboxLayout {
 public:
  MailboxEntry Open(Run& run, std::string_view mailbox, const EntryCodes& codes) const override {
    std::string name = run.settings.maildir + std::string(mailbox);
    return MailboxEntry(OpenSingleFileEntry(run, name, codes.blank_pair, {}, {}, codes.length));
  }
};

}  // namespace

const MailboxLayout& Pop3dLayout() {
  static const Pop3dMailbox layout;
  return layout;
}

}  // namespace pv
