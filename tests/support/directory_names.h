// The names in a directory (files, directories and links alike), sorted;
// empty when it cannot be read. An idle tail record (support/tail_records.h)
// is left out.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/tail_records.h"

namespace pv::test {

inline std::vector<std::string> SortedNames(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (IsIdleTailRecord(entry.path().string())) continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pv::test
