// The tail record a single file keeps beside it between appends.
//
// A writer leaves its record in place after each append, rewritten to say
// that no append is in progress (its sizes before and after are one): such
// an idle record is part of the mailbox's furniture, as the mailbox itself
// is, and never cuts anything. The views of a site's files that tests compare
// leave idle records out; a record of an append in progress stays in view.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace pv::test {

inline bool IsTailRecordName(const std::string& name) {
  return name.size() > 9 && name[0] == '.' && name.compare(name.size() - 8, 8, ".pv-tail") == 0;
}

// Whether `path` is a tail record whose sizes before and after are equal.
inline bool IsIdleTailRecord(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (!IsTailRecordName(slash == std::string::npos ? path : path.substr(slash + 1))) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() == 84 && text.back() == '\n' && text.compare(0, 20, text, 21, 20) == 0 &&
         text.compare(0, 20, "--------------------") != 0;
}

}  // namespace pv::test
