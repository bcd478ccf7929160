/*
 * Turns a POP3TYPE value into its layout through a constant table, scanned from the top.
 */
#include "delivery/mailbox_layout.h"

#include <iterator>

#include "delivery/maildir.h"
#include "delivery/mbox_mailbox.h"
#include "delivery/message_directory.h"
#include "delivery/pop3d_mailbox.h"
#include "delivery/uupc_mailbox.h"
#include "settings/settings.h"

namespace pv {

namespace {

struct LayoutRow {
  // Rows hold functions, so a layout is asked for only when its row matches; two values may share
  // one, as kOs2Pops and kWeasel do.
  int pop3type;
  const MailboxLayout& (*layout)();
};

constexpr LayoutRow kLayouts[] = {
    {kPop3d, Pop3dLayout},
    {kOs2Pops, MessageDirectoryLayout},
    {kWeasel, MessageDirectoryLayout},
    {kUupcExt, UupcLayout},
    {kMbox, MboxLayout},
    {kMaildir, MaildirLayout},
};

}  // namespace

const MailboxLayout& LayoutOf(int pop3type) {
  for (const LayoutRow& row : kLayouts) {
    if (row.pop3type == pop3type) return row.layout();
  }
  return Pop3dLayout();
}

}  // namespace pv
