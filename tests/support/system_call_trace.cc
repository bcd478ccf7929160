/*
 * Runs a command under strace and answers questions about the trace as plain text. TraceRun fills
 * the list of call lines, and InDirectory and OnDirectory filter it by call name and by the path
 * PathArgument takes from each line. Paths are compared as strings, without touching the file
 * system, so a directory has to be spelled as the trace spells it; RealPath gives that spelling.
 */
#include "support/system_call_trace.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace pv::test {
namespace {

// The path a call acts on: a name relative to a descriptor
// ("3</dir>, \"name\"") joined to the descriptor's path, else the path of
// its first descriptor argument ("3</path>"), else its first quoted argument.
std::string PathArgument(const std::string& line) {
  size_t open = line.find('(');
  if (open == std::string::npos) return "";
  const std::vector<std::string> named = NamedPaths(line.substr(open + 1));
  if (!named.empty()) return named.front();
  size_t end = line.find_first_of(",)", open + 1);
  std::string first = line.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
  size_t lt = first.find('<');
  // With AT_FDCWD the part in angle brackets would be the current directory, not a path the call
  // was given, so it is not taken.
  if (lt != std::string::npos && first.back() == '>' && first.compare(0, 8, "AT_FDCWD") != 0) {
    // For "fsync(3</a/b>) = 0", first is "3</a/b>" of 7 characters and lt is 1, so 4 characters
    // from index 2 give "/a/b".
    return first.substr(lt + 1, first.size() - lt - 2);
  }
  return "";
}

bool IsCall(const std::string& line, const std::string& call) {
  // Comparing the parenthesis too keeps "open" from matching "openat(".
  return line.compare(0, call.size() + 1, call + "(") == 0;
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::vector<std::string> NamedPaths(const std::string& args) {
  static const std::regex kNamed(R"re((?:(\d+)<([^>]*)>|AT_FDCWD), "([^"]*)")re");
  static const std::regex kQuoted(R"re("([^"]*)")re");
  std::vector<std::string> paths;
  // One descriptor pair is enough to leave lone quoted strings out: 3</s>, "a", AT_FDCWD, "b"
  // gives "/s/a" and "b".
  if (std::regex_search(args, kNamed)) {
    for (auto it = std::sregex_iterator(args.begin(), args.end(), kNamed); it != std::sregex_iterator(); ++it) {
      // Group 2 took no part in an AT_FDCWD match and reads as empty, which leaves the name
      // unjoined below.
      const std::string directory = (*it)[2];
      const std::string name = (*it)[3];
      paths.push_back(name.empty() || name[0] == '/' || directory.empty() ? name : directory + "/" + name);
    }
    return paths;
  }
  for (auto it = std::sregex_iterator(args.begin(), args.end(), kQuoted); it != std::sregex_iterator(); ++it) {
    paths.push_back((*it)[1]);
  }
  return paths;
}

std::vector<std::string> SystemCallTrace::InDirectory(const std::string& call,
                                                      const std::string& directory) const {
  // The closing slash keeps /tmp/ab from counting as inside /tmp/a.
  std::string prefix = WithoutSlash(directory) + "/";
  std::vector<std::string> found;
  for (const std::string& line : calls) {
    if (!IsCall(line, call)) continue;
    std::string path = PathArgument(line);
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

std::vector<std::string> SystemCallTrace::OnDirectory(const std::string& call,
                                                      const std::string& directory) const {
  std::vector<std::string> found;
  for (const std::string& line : calls) {
    // Both sides lose their trailing slashes, so "mail/" and "mail" are equal.
    if (IsCall(line, call) && WithoutSlash(PathArgument(line)) == WithoutSlash(directory)) {
      found.push_back(line);
    }
  }
  return found;
}

size_t Find(const std::vector<std::string>& calls, const std::regex& pattern, size_t from) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (std::regex_search(calls[i], pattern)) return i;
  }
  return calls.size();
}

std::string StracePath() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string RealPath(const std::string& path) {
  // canonical fails when a part of the path does not exist; the path then comes back unchanged.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

SystemCallTrace TraceRun(Site& site, const std::vector<std::string>& args, const std::string& input,
                         const std::string& calls) {
  const std::string log = site.dir().At("strace.out");
  ProcessSpec spec;
  spec.binary = StracePath();
  // What follows the binary belongs to the traced program, so strace's own options have to come
  // first.
  spec.args = {"-f", "-qq", "-y", "-e", "trace=" + calls, "-o", log, POSTVANE_BINARY};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = site.env();
  // The leak check of a sanitizer build cannot run under a tracer.
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
  spec.cwd = site.root();
  spec.input = input;
  SystemCallTrace trace;
  trace.result = RunProcess(spec);
  std::istringstream lines(ReadFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    // "1234  call(...)" with -f: the process id goes.
    size_t start = line.find_first_not_of("0123456789 ");
    // "1234  fsync(...)" is cut at index 6; a line of only digits and spaces is dropped.
    if (start != std::string::npos) trace.calls.push_back(line.substr(start));
  }
  // The log lies in the site's root, so it goes once read, or it would show up among the site's
  // files.
  std::filesystem::remove(log);
  return trace;
}

}  // namespace pv::test
