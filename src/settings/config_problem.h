// A problem found in a configuration file, as a checking run reports it:
// "file:line: key: what is wrong".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>


namespace pv {

struct ConfigProblem {
  std::string file;
  int32_t line = 0;  // 0: the problem belongs to no line (a default value)
  std::string key;   // the key or keyword as the file gives it, upper-cased
  std::string what;  // what is wrong, and what would be accepted
};

// "file:line: key: what"; the line is left out when it is 0, the key when it
// is empty.
std::string ProblemText(const ConfigProblem& problem);

// What is wrong with a line that has neither "=" nor ":".
inline constexpr std::string_view kNoSeparatorProblem = "no \"=\" or \":\" between key and value";

// What a checking read of the main configuration collects instead of ending
// the run at the first error.
struct ConfigCheck {
  std::vector<ConfigProblem> problems;
  // The line each key was last given on.
  std::map<std::string, int32_t, std::less<>> key_lines;
};

}  // namespace pv
