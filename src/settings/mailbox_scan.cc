#include "settings/mailbox_scan.h"

#include <string>

#include "platform/os.h"

namespace pv {

void ScanMailboxes(Settings& settings) {
  std::string pattern = settings.maildir + "*";
  os::FindKind kind = os::FindKind::kFiles;
  size_t cut = 0;  // the extension cut off every name found
  // A dotlock beside an mbox file names no mailbox of its own.
  const std::string_view skipped_suffix = settings.pop3type == kMbox ? ".lock" : "";
  switch (settings.pop3type) {
    case kOs2Pops:
    case kWeasel:
    case kMaildir:
      kind = os::FindKind::kDirectories;
      break;
    case kUupcExt:
      pattern += settings.mailext.view();
      cut = settings.mailext.size();
      break;
    default:
      break;
  }

  os::DirectorySearch search;
  if (search.First(pattern, kind) != 0) return;
  std::string name;
  while (search.Next(&name)) {
    if (name == "." || name == "..") continue;
    if (!skipped_suffix.empty() && name.size() >= skipped_suffix.size() &&
        name.compare(name.size() - skipped_suffix.size(), skipped_suffix.size(), skipped_suffix) == 0) {
      continue;
    }
    // A Maildir is a directory with a new/ in it.
    if (settings.pop3type == kMaildir) {
      os::DirectorySearch inner;
      if (inner.First(settings.maildir + name + "/new", os::FindKind::kDirectories) != 0) continue;
    }
    if (cut > 0) name.resize(name.size() > cut ? name.size() - cut : 0);
    settings.users.Add(name);
  }
  search.Close();
}

}  // namespace pv
