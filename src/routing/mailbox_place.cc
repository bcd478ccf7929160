/*
 * Works out where a local mailbox lies and describes what a message becomes there. PlaceOfMailbox
 * picks the table row matching the POP3TYPE setting, builds the name from it, and copies the row's
 * words into the result.
 */
#include "routing/mailbox_place.h"

#include "frame/text.h"
#include "platform/os.h"

namespace pv {
namespace {

struct LayoutRow {
  int pop3type;
  std::string_view word;
  bool single_file;
  bool with_extension;  // MAILEXT follows the name
  std::string_view entry;
};

constexpr LayoutRow kLayouts[] = {
    {kPop3d, "POP3D", true, false, "the message appended"},
    {kOs2Pops, "OS2POPS", false, false, "a new n.MSG file"},
    {kWeasel, "WEASEL", false, false, "a new n.MSG file"},
    {kUupcExt, "UUPC_EXT", true, true, "the message appended after the separator"},
    {kMbox, "MBOX", true, false, "the message appended in mbox form"},
    {kMaildir, "MAILDIR", false, false, "a new file in new/"},
};

}  // namespace

MailboxPlace PlaceOfMailbox(const Settings& settings, std::string_view mailbox) {
  // The first row is the fallback: a pop3type that no row carries is treated as POP3D.
  LayoutRow row = kLayouts[0];
  for (const LayoutRow& candidate : kLayouts) {
    if (candidate.pop3type == settings.pop3type) row = candidate;
  }
  // No separator is put between the two parts, so maildir has to end with its own.
  std::string name = settings.maildir + std::string(mailbox);
  // The extension is added before the path is resolved, so that the lookup sees the whole file
  // name.
  if (row.with_extension) name += settings.mailext.view();
  MailboxPlace place;
  place.path = os::ResolvePath(name);
  place.layout = row.word;
  place.single_file = row.single_file;
  place.entry = row.entry;
  if (!place.single_file) AddBackslash(place.path);
  return place;
}

}  // namespace pv
