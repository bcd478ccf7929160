/*
 * Builds a self-contained installation in a temporary directory and runs the program inside it.
 * The constructor lays out the directories, the environment, the main config and an empty rules
 * file; a test may then rewrite the config or rules, add messages, call Run, and read the results
 * back from the log, the mailboxes and directory listings. WithRoot and WithoutRoot trade {root}
 * and the actual path for each other, so expected text can stay fixed.
 */
#include "support/site.h"

#include "support/tail_records.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace pv::test {

Site::Site(const std::string& extra_config) {
  dir_.MakeDirectory("etc");
  dir_.MakeDirectory("mail");
  dir_.MakeDirectory("spool");
  dir_.MakeDirectory("in");
  dir_.MakeDirectory("sem");
  dir_.MakeDirectory("c");
  // TestEnvironment joins names straight onto the root, so the path has to end in a slash for them
  // to match the directories made above.
  env_ = TestEnvironment(dir_.path());
  WriteConfig(extra_config);
  WriteRules("");
}

void Site::WriteConfig(const std::string& extra_config) {
  dir_.Write("etc/POSTVANE.CFG", "MAILDIR = " + MailDir() + "\nSPOOLDIR = " + SpoolDir() +
                                     "\nLOGFILE = " + dir_.At("postvane.log") +
                                     "\nCONFIGFILE = " + dir_.At("etc/POSTVAN2.CFG") + "\n" +
                                     extra_config);
}

void Site::WriteRules(const std::string& rules) { dir_.Write("etc/POSTVAN2.CFG", rules); }

std::string Site::WriteMessage(const std::string& name, const std::string& bytes) {
  dir_.Write("in/" + name, bytes);
  return dir_.At("in/" + name);
}

ProcessResult Site::Run(const std::vector<std::string>& args, const std::string& input) {
  ProcessSpec spec;
  spec.args = args;
  spec.env = env_;
  spec.cwd = dir_.path();
  spec.input = input;
  return RunProcess(spec);
}

std::string Site::LogTexts() const {
  std::istringstream lines(dir_.Read("postvane.log"));
  std::string line, out;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first 20 characters of a log line are dropped, so 25 characters leave 5; a line of 20 or
    // fewer is kept whole.
    out += (line.size() > 20 ? line.substr(20) : line) + "\n";
  }
  return out;
}

int Site::MessagesIn(const std::string& box) const {
  const std::string text = dir_.Exists("mail/" + box) ? Read("mail/" + box) : "";
  int n = 0;
  for (size_t at = text.find("From Postvane "); at != std::string::npos; at = text.find("From Postvane ", at + 1)) ++n;
  return n;
}

std::vector<std::string> Site::Files(const std::string& relative) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.At(relative), ec)) {
    if (entry.is_regular_file() && !IsIdleTailRecord(entry.path().string())) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // Searching resumes after the inserted text: turning a into aa finishes, rather than matching
  // its own output again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string WithRoot(std::string text, const std::string& root) { return ReplacedAll(std::move(text), "{root}", root); }

std::string WithoutRoot(std::string text, const std::string& root) {
  return ReplacedAll(std::move(text), root, "{root}");
}

}  // namespace pv::test

namespace pv::test {

std::vector<std::string> Site::VisibleFiles(const std::string& relative) const {
  std::vector<std::string> names = Files(relative);
  std::erase_if(names, [](const std::string& name) { return name.empty() || name[0] == '.'; });
  return names;
}

}  // namespace pv::test
