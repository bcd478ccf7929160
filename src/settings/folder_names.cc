/*
 * Checks the folder part of mailbox names and takes refused names out of the USERS list. The check
 * returns an error text, and an empty text means the name is accepted. The clean-up runs it over
 * each entry, logs the refusals, reports them when a check is running, and rebuilds the list from
 * the rest.
 */
#include "settings/folder_names.h"

#include <algorithm>

namespace pv {

std::string FolderNameError(std::string_view mailbox, bool cut) {
  const size_t slash = mailbox.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view folder = mailbox.substr(slash + 1);
  std::string reason;
  size_t directory_name = 0;  // "." + the parts joined by "."
  size_t start = 0;
  for (;;) {
    const size_t end = folder.find('/', start);
    const std::string_view part = folder.substr(start, end == std::string_view::npos ? folder.npos : end - start);
    // Counts the dot put before the part too: "joe/A/B" gives 2 + 2 = 4, the length of ".A.B".
    directory_name += 1 + part.size();
    if (part.empty()) {
      reason = "a part is empty";
    } else if (part == "." || part == "..") {
      reason = "a part is \"" + std::string(part) + "\"";
    } else if (part[0] == '.') {
      reason = "a part begins with a dot";
    } else if (part.find('\\') != std::string_view::npos) {
      reason = "a part holds a \"\\\"";
    }
    // Stops at the first fault, so its reason is not overwritten; "joe/A/" gets here twice, the
    // second time with an empty part.
    if (!reason.empty() || end == std::string_view::npos) break;
    start = end + 1;
  }
  if (reason.empty() && cut) {
    reason = "its line is longer than " + std::to_string(Str::kCapacity) + " characters";
  } else if (reason.empty() && directory_name > kLongestFileName) {
    reason = "longer than " + std::to_string(kLongestFileName) + " characters";
  }
  if (reason.empty()) return {};
  return "Invalid folder name \"" + std::string(mailbox) + "\": " + reason;
}

void DropRefusedFolderEntries(Run& run, ConfigCheck* check, const std::vector<size_t>& cut_entries) {
  std::vector<std::string> kept;
  bool refused = false;
  for (size_t i = 0; i < run.settings.users.size(); ++i) {
    const std::string& user = run.settings.users[i];
    // The positions refer to the list as it stands on entry, so it is rebuilt only after the loop.
    const bool cut = std::find(cut_entries.begin(), cut_entries.end(), i) != cut_entries.end();
    const std::string error = FolderNameError(user, cut);
    if (error.empty()) {
      kept.push_back(user);
      continue;
    }
    refused = true;
    run.log.Write("Skipped USERS entry: " + error);
    if (check != nullptr) {
      const auto line = check->key_lines.find("USERS");
      check->problems.push_back(
          {run.settings.cfgname, line != check->key_lines.end() ? line->second : 0, "USERS", error});
    }
  }
  if (!refused) return;
  run.settings.users.Clear();
  for (const std::string& user : kept) run.settings.users.Add(user);
}

}  // namespace pv
