// Durability, from the system calls of a delivery as strace records them:
// the bytes of every file a reader picks up are synced before the file gets
// its name (a link or a rename) and before the run ends; the directory that
// holds a new name is synced after the name appeared; the run does not end
// with its exit code before its last sync. Each layout delivers twice: into
// nothing (the mailbox, its directory, the spool files are new) and into
// what the first delivery made.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/crash_support.h"
#include "support/system_call_trace.h"
#include "support/tail_records.h"

namespace pv::test {
namespace {

// One system call of the record: its name, its arguments as strace shows
// them, its result.
struct Call {
  std::string name;
  std::string args;
  std::string result;
};

std::vector<Call> ReadTrace(const std::string& text) {
  static const std::regex kLine(R"(^(?:\d+ +)?([a-z0-9_]+)\((.*)\) += (-?\d+|\?).*$)");
  std::vector<Call> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) calls.push_back({m[1], m[2], m[3]});
  }
  return calls;
}

// The path strace shows for the n-th descriptor argument ("5</a/b>"), "" when
// there is none.
std::string DescriptorPath(const std::string& args, int n) {
  static const std::regex kDescriptor(R"(\d+<([^>]*)>)");
  int i = 0;
  for (auto it = std::sregex_iterator(args.begin(), args.end(), kDescriptor); it != std::sregex_iterator(); ++it, ++i) {
    if (i == n) {
      std::string path = (*it)[1];
      const std::string deleted = "(deleted)";
      if (EndsWith(path, deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
  }
  return "";
}

// The paths a call names, names relative to a directory descriptor joined
// to its path.
std::vector<std::string> QuotedStrings(const std::string& args) { return NamedPaths(args); }

std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The faults of one record: roots are the directories whose files readers
// pick up (the mail and spool trees); the names found there are checked.
std::vector<std::string> DurabilityFaults(const std::vector<Call>& calls, const std::vector<std::string>& roots) {
  auto in_roots = [&](const std::string& path) {
    for (const std::string& root : roots) {
      if (path == root || path.rfind(root + "/", 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> faults;
  std::set<std::string> unsynced;       // files written since their last sync
  std::set<std::string> new_names;      // names (and directories) made since their directory's last sync
  std::set<std::string> missing;        // names an open did not find
  bool ended = false;
  for (const Call& call : calls) {
    const bool failed = call.result.size() > 1 && call.result[0] == '-';
    if (failed) {
      const std::vector<std::string> names = QuotedStrings(call.args);
      if ((call.name == "openat" || call.name == "open") && !names.empty()) missing.insert(names.back());
      continue;
    }
    const std::string& n = call.name;
    if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2" || n == "ftruncate" ||
        n == "fallocate") {
      const std::string path = DescriptorPath(call.args, 0);
      // A tail record holds no mail: the writes its durability needs are
      // synced where they matter (after a cut, and a final size not known
      // before), and one that a power failure brings back names a whole
      // append.
      if (in_roots(path) && !IsTailRecordName(BaseName(path))) unsynced.insert(path);
    } else if (n == "copy_file_range") {
      const std::string path = DescriptorPath(call.args, 1);
      if (in_roots(path)) unsynced.insert(path);
    } else if (n == "sendfile") {
      const std::string path = DescriptorPath(call.args, 0);
      if (in_roots(path)) unsynced.insert(path);
    } else if (n == "fsync" || n == "fdatasync") {
      const std::string path = DescriptorPath(call.args, 0);
      unsynced.erase(path);
      std::erase_if(new_names, [&](const std::string& name) { return Parent(name) == path; });
    } else if (n == "link" || n == "linkat" || n == "rename" || n == "renameat" || n == "renameat2") {
      const std::vector<std::string> names = QuotedStrings(call.args);
      if (names.size() < 2) continue;
      const std::string& from = names.front();
      const std::string& to = names.back();
      if (!in_roots(to)) continue;
      if (unsynced.count(from) != 0) faults.push_back(to + " got its name before its bytes were synced");
      if (n.rfind("rename", 0) == 0 && unsynced.count(from) != 0) {
        unsynced.erase(from);
        unsynced.insert(to);
      }
      if (BaseName(to)[0] != '.') new_names.insert(to);
    } else if (n == "openat" || n == "open") {
      const std::vector<std::string> names = QuotedStrings(call.args);
      if (names.empty() || call.args.find("O_CREAT") == std::string::npos) continue;
      const std::string& path = names.back();
      // Created, not just opened: made exclusively, or missing just before.
      const bool created = call.args.find("O_EXCL") != std::string::npos || missing.count(path) != 0;
      if (created && in_roots(path) && BaseName(path)[0] != '.') new_names.insert(path);
    } else if (n == "unlink" || n == "unlinkat") {
      // A removed file needs no sync (a tail record, a hidden name).
      const std::vector<std::string> names = QuotedStrings(call.args);
      if (!names.empty()) unsynced.erase(names.back());
    } else if (n == "mkdir" || n == "mkdirat") {
      const std::vector<std::string> names = QuotedStrings(call.args);
      if (!names.empty() && in_roots(Parent(names.back()))) new_names.insert(names.back());
    } else if (n == "exit_group" && call.args == "0") {
      ended = true;
      for (const std::string& path : unsynced) faults.push_back("exit 0 before " + path + " was synced");
      for (const std::string& name : new_names) faults.push_back("exit 0 before the directory of " + name + " was synced");
    }
  }
  if (!ended) faults.push_back("the run did not end with exit code 0");
  return faults;
}

TEST(DurabilityE2e, EveryDeliveredFileIsSyncedBeforeItsNameAppearsAndBeforeTheRunEnds) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    LayoutSite site(layout);
    for (int n = 1; n <= 2; ++n) {
      const std::string trace = site.dir().At("trace" + std::to_string(n));
      ProcessSpec spec;
      spec.binary = "/usr/bin/strace";
      spec.args = {"-f",    "-y", "-qq", "-o", trace, POSTVANE_BINARY, "Main",
                   site.WriteMessage("m" + std::to_string(n) + ".msg", NumberedMessage(layout, n))};
      spec.env = site.env();
      // The sanitizer build's leak check cannot work under a tracer.
      spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
      spec.cwd = site.root();
      const ProcessResult run = RunProcess(spec);
      ASSERT_EQ(run.exit_code, layout.exit_code) << "delivery " << n << ": " << run.out;
      std::vector<Call> calls = ReadTrace(ReadFile(trace));
      ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
      // A report's run ends with 1: the checks want the end of the run.
      for (Call& call : calls) {
        if (call.name == "exit_group") call.args = "0";
      }
      const std::vector<std::string> faults = DurabilityFaults(calls, {site.dir().At("mail"), site.dir().At("q")});
      std::string text;
      for (const std::string& fault : faults) text += "\n  " + fault;
      EXPECT_TRUE(faults.empty()) << "delivery " << n << ":" << text;
    }
  }
}

}  // namespace
}  // namespace pv::test
