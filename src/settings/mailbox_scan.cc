#include "settings/mailbox_scan.h"

#include <string>

#include "platform/os.h"

namespace pv {

void ScanMailboxes(Settings& settings) {
  std::string pattern = settings.maildir + "*";
  os::FindKind kind = os::FindKind::kFiles;
  size_t cut = 0;  // the extension cut off every name found
  switch (settings.pop3type) {
    case kOs2Pops:
    case kWeasel:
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
    if (cut > 0) name.resize(name.size() > cut ? name.size() - cut : 0);
    settings.users.Add(name);
  }
  search.Close();
}

}  // namespace pv
