// What the crash tests look at after a run was cut off: the deliveries of
// one layout (a single file, a directory of message files, a spool with its
// INDEX.LST), the entries a reader finds there, and whether each is whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_support.h"
#include "support/site.h"
#include "support/tail_records.h"

namespace pv::test {

// One way of delivering: the main configuration lines, the rules ("{q}"
// stands for the spool directory q/), the address the messages go to, and
// where a reader finds them.
struct Layout {
  enum Kind { kSingleFile, kDirectory, kIndexedSpool };
  const char* what;
  const char* config;
  const char* rules;
  const char* recipient;
  Kind kind;
  const char* place;      // the mailbox file or the directory, relative to the site
  const char* extension;  // of the files a reader picks up in a directory
  int exit_code;          // of a normal delivery
  const char* separator = "\r\n\r\n";  // before each later entry of a single file
};

inline const Layout kLayouts[] = {
    {"POP3D", "POP3TYPE = POP3D\n", "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n",
     "joe@localhost", Layout::kSingleFile, "mail/joe", "", 0},
    {"UUPC_EXT", "POP3TYPE = UUPC_EXT\nMAILEXT = .MBX\n",
     "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n", "joe@localhost",
     Layout::kSingleFile, "mail/joe.MBX", "", 0},
    {"OS2POPS", "POP3TYPE = OS2POPS\n", "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n",
     "joe@localhost", Layout::kDirectory, "mail/joe", ".MSG", 0},
    {"WEASEL", "POP3TYPE = WEASEL\n", "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n",
     "joe@localhost", Layout::kDirectory, "mail/joe", ".MSG", 0},
    {"SPOOL2", "", "CONFIG = Main\nFROM = *\nTO = *\nACTION = SPOOL2\nTARGET = {q}\n", "joe@localhost",
     Layout::kIndexedSpool, "q", ".MSG", 0},
    {"WSPOOL", "", "CONFIG = Main\nFROM = *\nTO = *\nACTION = WSPOOL\nTARGET = {q}\n", "joe@localhost",
     Layout::kDirectory, "q", ".FWD", 0},
    {"direct report", "POP3TYPE = POP3D\nPOSTMASTERS = pm\n",
     "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n", "ann@localhost",
     Layout::kSingleFile, "mail/pm", "", 1},
};

// The n-th message of a test (n = 1 is the one already there), with a body
// of at least body_bytes and as many remote recipients after the local one.
inline std::string NumberedMessage(const Layout& layout, int n, size_t body_bytes = 0, int remote = 0) {
  std::string m = "From: carol@remote.test\r\nTo: " + std::string(layout.recipient);
  for (int i = 0; i < remote; ++i) m += ",\r\n u" + std::to_string(i) + "@remote.test";
  m += "\r\nSubject: message " + std::to_string(n) + "\r\n\r\nthe body of message " + std::to_string(n) + "\r\n";
  for (size_t line = 0; m.size() < body_bytes; ++line) {
    m += "line " + std::to_string(line) + " of message " + std::to_string(n) + "\r\n";
  }
  return m;
}

// The texts that differ from run to run (the envelope "From " line and the
// report's "Date:" line) with their values blanked out.
inline std::string Normalized(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    end = end == std::string::npos ? bytes.size() : end + 1;
    const std::string_view line(bytes.data() + at, end - at);
    bool varying = false;
    for (std::string_view start : {std::string_view("From Postvane "), std::string_view("Date: "),
                                   std::string_view("From carol@remote.test ")}) {
      if (line.substr(0, start.size()) == start) {
        out.append(start).append("*");
        const size_t cr = line.find_first_of("\r\n");
        if (cr != std::string_view::npos) out.append(line.substr(cr));
        varying = true;
        break;
      }
    }
    if (!varying) out.append(line);
    at = end;
  }
  return out;
}

// A site for one layout: its configuration, its rules, the spool directory q/.
class LayoutSite : public Site {
 public:
  explicit LayoutSite(const Layout& layout)
      : Site(std::string("USERS = joe\nLOCALS = localhost\n") + layout.config), layout_(layout) {
    dir().MakeDirectory("q");
    std::string rules = layout.rules;
    if (size_t at = rules.find("{q}"); at != std::string::npos) rules.replace(at, 3, dir().At("q/"));
    WriteRules(rules);
  }

  // Delivers message n normally; false when the run did not end as it should.
  bool Deliver(int n, size_t body_bytes = 0, int remote = 0) {
    const std::string path =
        WriteMessage("m" + std::to_string(n) + ".msg", NumberedMessage(layout_, n, body_bytes, remote));
    return Run({"Main", path}).exit_code == layout_.exit_code;
  }

  std::string Place() const { return dir().At(layout_.place); }

 private:
  const Layout& layout_;
};

// The entry that a normal delivery of message n makes in an empty place of
// the layout (a single file's whole content, a directory's one new file),
// normalized.
inline std::string ReferenceEntry(const Layout& layout, int n, size_t body_bytes = 0, int remote = 0) {
  LayoutSite site(layout);
  if (!site.Deliver(n, body_bytes, remote)) return "(no reference delivery)";
  if (layout.kind == Layout::kSingleFile) return Normalized(ReadFile(site.Place()));
  for (const std::string& name : site.VisibleFiles(layout.place)) {
    const std::string extension = layout.extension;
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return Normalized(site.Read(std::string(layout.place) + "/" + name));
    }
  }
  return "(no reference file)";
}

// What a reader finds in a layout's place, as far as it can tell.
struct Found {
  std::map<std::string, int> entries;  // a whole entry (by its normalized bytes) and how often
  std::vector<std::string> faults;     // what no reader may see
  bool torn_tail = false;              // a single file ends in a piece of an entry
  bool tail_record = false;            // the record that lets the next writer cut that piece
  std::vector<std::string> hidden;     // names beginning with "."
};

inline bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads a single file: the bytes before the first new entry must be
// `before` exactly; then each entry, after the CR LF CR LF that separates
// it, must be one of `allowed`; what is left is a torn tail.
inline void ReadSingleFile(const std::string& path, const std::string& before,
                           const std::vector<std::string>& allowed, Found& found,
                           const std::string& between = "\r\n\r\n") {
  const std::string bytes = Normalized(ReadFile(path));
  if (bytes.compare(0, before.size(), before) != 0 || bytes.size() < before.size()) {
    found.faults.push_back("the messages that were there changed");
    return;
  }
  size_t at = before.size();
  while (at < bytes.size()) {
    const std::string separator = at == 0 ? "" : between;
    bool matched = false;
    for (const std::string& entry : allowed) {
      if (bytes.compare(at, separator.size() + entry.size(), separator + entry) == 0) {
        ++found.entries[entry];
        at += separator.size() + entry.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      found.torn_tail = true;
      break;
    }
  }
  const std::filesystem::path p(path);
  const std::string record = (p.parent_path() / ("." + p.filename().string() + ".pv-tail")).string();
  found.tail_record = std::filesystem::exists(record) && !IsIdleTailRecord(record);
}

// Whether a name matches what the readers of the layouts list: *.MSG,
// *.IDX, *.FWD or INDEX.LST, in any letter case.
inline bool VisibleToAReader(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return EndsWith(upper, ".MSG") || EndsWith(upper, ".IDX") || EndsWith(upper, ".FWD") || upper == "INDEX.LST";
}

// Reads a directory: every file a reader picks up (by the extension) must
// be one of `allowed`, or one of the files that were there before.
inline void ReadDirectory(const std::string& path, const std::string& extension,
                          const std::vector<std::string>& allowed, Found& found) {
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(path, ec)) {
    const std::string name = item.path().filename().string();
    if (name[0] == '.') {
      found.hidden.push_back(name);
      // A reader that lists every name of a pattern, hidden ones included,
      // must still never see a file that is not whole.
      if (VisibleToAReader(name)) found.faults.push_back("a hidden name a reader lists: " + name);
      continue;
    }
    if (name == "INDEX.LST") continue;
    if (!EndsWith(name, extension)) {
      found.faults.push_back("a file no layout writes: " + name);
      continue;
    }
    const std::string bytes = Normalized(ReadFile(item.path().string()));
    if (std::find(allowed.begin(), allowed.end(), bytes) == allowed.end()) {
      found.faults.push_back("a piece of a message under its name: " + name + " (" +
                             std::to_string(bytes.size()) + " bytes)");
      continue;
    }
    ++found.entries[bytes];
  }
}

// Reads INDEX.LST: the lines that were there, then whole lines that each
// name a whole message file of the directory; a line cut short is a torn
// tail. Fills `indexed` with the entries that lines name.
inline void ReadIndex(const std::string& directory, size_t lines_before, const std::vector<std::string>& allowed,
                      Found& found, std::map<std::string, int>& indexed) {
  const std::string path = directory + "/INDEX.LST";
  const std::string bytes = ReadFile(path);
  size_t at = 0;
  for (size_t line = 0; at < bytes.size(); ++line) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      found.torn_tail = true;
      break;
    }
    const std::string text = bytes.substr(at, end - at);
    at = end + 2;
    const size_t space = text.rfind(' ');
    const std::string file = space == std::string::npos ? "" : text.substr(space + 1);
    const std::string entry = Normalized(ReadFile(file));
    if (std::find(allowed.begin(), allowed.end(), entry) == allowed.end()) {
      found.faults.push_back("an index line that names no whole message: " + text);
      continue;
    }
    if (line >= lines_before) ++indexed[entry];
  }
  const std::string record = directory + "/.INDEX.LST.pv-tail";
  found.tail_record = std::filesystem::exists(record) && !IsIdleTailRecord(record);
}

// Every name below the site's mail, spool and SPOOLDIR directories that
// begins with "." and is not a directory (hidden temporaries, tail records,
// lock files).
inline std::vector<std::string> HiddenNames(const Site& site) {
  std::vector<std::string> names;
  for (const char* top : {"mail", "q", "spool"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(site.dir().At(top), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Directories are no leftovers (a Maildir folder's name begins with
      // "."), nor is an idle tail record.
      const std::string path = it->path().string();
      if (it->path().filename().string()[0] == '.' && !it->is_directory() && !IsIdleTailRecord(path)) {
        names.push_back(path);
      }
    }
  }
  return names;
}

// Runs body(n) for every n from 1 to last on all cores (or on `threads`);
// returns the failures, one line per n that failed ("n: why").
inline std::vector<std::string> ForEveryN(long last, const std::function<std::string(long)>& body,
                                          unsigned threads = 0) {
  std::atomic<long> next{1};
  std::mutex mutex;
  std::map<long, std::string> failures;
  std::vector<std::thread> workers;
  const unsigned cores = threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    workers.emplace_back([&] {
      for (long n = next++; n <= last; n = next++) {
        std::string why = body(n);
        if (!why.empty()) {
          std::lock_guard<std::mutex> hold(mutex);
          failures[n] = why;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::string> lines;
  for (const auto& [n, why] : failures) lines.push_back(std::to_string(n) + ": " + why);
  return lines;
}

}  // namespace pv::test
