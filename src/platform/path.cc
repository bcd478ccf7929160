// Native paths, case-insensitive resolution of existing names, the program's
// directory and OS/2 wildcards.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os.h"
#include "platform/posix_internal.h"

namespace pv::os {

namespace internal {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace internal

namespace {

uint64_t directory_reads = 0;

// A last component with at most this many ASCII letters is matched by its
// letter-case variants rather than by reading the directory.
constexpr size_t kMaxVariantLetters = 4;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute directories resolved in this process: the directory as given,
// without a trailing "/", and what it resolved to.
std::unordered_map<std::string, std::string>& ResolvedDirectories() {
  static std::unordered_map<std::string, std::string> directories;
  return directories;
}

// The entry of directory that equals name ignoring case: the first in byte
// order of the inexact matches (an exact match was ruled out by the caller).
// Empty when there is none or the directory cannot be read.
std::string ReadIgnoringCase(const std::string& directory, const std::string& name) {
  internal::CountDirectoryRead();
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::string();
  std::string best;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view candidate(entry->d_name);
    if (!internal::EqualsIgnoringCase(candidate, name)) continue;
    if (best.empty() || candidate < std::string_view(best)) best = std::string(candidate);
  }
  closedir(dir);
  return best;
}

std::string Join(const std::string& base, std::string_view component) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(component);
  return out;
}

// The same as ReadIgnoringCase; a name with few letters is found by looking
// up each other letter case of it, which costs the same in any directory.
std::string FindIgnoringCase(const std::string& directory, const std::string& name) {
  std::vector<std::string> variants = internal::CaseVariants(name);
  if (variants.empty()) return ReadIgnoringCase(directory, name);
  std::string best;
  for (const std::string& variant : variants) {
    if (variant == name) continue;
    if ((best.empty() || variant < best) && Exists(Join(directory, variant))) best = variant;
  }
  return best;
}

// The cache key of a directory: absolute, without a trailing "/".
std::string DirectoryKey(std::string_view path) {
  std::string key(path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The resolved directories this process found to be directories (by a
// lookup of their name with a trailing "/", or by IsDirectory), as keys.
std::unordered_set<std::string>& SeenDirectories() {
  static std::unordered_set<std::string> seen;
  return seen;
}

void Remember(const std::string& given, const std::string& resolved) {
  if (given.empty() || given[0] != '/') return;  // relative: depends on the current directory
  ResolvedDirectories()[DirectoryKey(given)] = DirectoryKey(resolved);
}

}  // namespace

namespace internal {

std::vector<std::string> CaseVariants(std::string_view name) {
  std::vector<size_t> letters;
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsLetter(name[i])) letters.push_back(i);
  }
  std::vector<std::string> variants;
  if (letters.size() > kMaxVariantLetters) return variants;
  std::string variant(name);
  for (uint32_t cases = 0; cases < (1u << letters.size()); ++cases) {
    for (size_t k = 0; k < letters.size(); ++k) {
      const char c = name[letters[k]];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      variant[letters[k]] = (cases >> k) & 1u ? static_cast<char>(lower - 'a' + 'A') : lower;
    }
    variants.push_back(variant);
  }
  return variants;
}

bool ForgetResolvedDirectory(const std::string& resolved) {
  const std::string gone = DirectoryKey(resolved);
  // The directory gone, or one below it.
  auto at_or_under = [&gone](const std::string& key) {
    return key == gone ||
           (key.size() > gone.size() && key.compare(0, gone.size(), gone) == 0 && key[gone.size()] == '/');
  };
  std::erase_if(SeenDirectories(), at_or_under);
  return std::erase_if(ResolvedDirectories(), [&](const auto& entry) { return at_or_under(entry.second); }) != 0;
}

std::string ResolveExactLast(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return ResolvePath(path);
  if (slash == 0) return std::string(path);
  if (path[0] == '/') {
    // A directory resolved before (MAILDIR, SPOOLDIR): its parent is what
    // resolving the parent gives, without looking again.
    auto hit = ResolvedDirectories().find(DirectoryKey(path));
    if (hit != ResolvedDirectories().end()) {
      const size_t cut = hit->second.find_last_of('/');
      if (cut != std::string::npos) {
        return Join(cut == 0 ? std::string("/") : hit->second.substr(0, cut), path.substr(slash + 1));
      }
    }
  }
  return Join(ResolvePath(path.substr(0, slash)), path.substr(slash + 1));
}

bool SeenAsDirectory(const std::string& resolved) {
  return !resolved.empty() && resolved[0] == '/' && SeenDirectories().count(DirectoryKey(resolved)) != 0;
}

void NoteSeenDirectory(const std::string& resolved) {
  if (!resolved.empty() && resolved[0] == '/') SeenDirectories().insert(DirectoryKey(resolved));
}

void RememberParentOfOpened(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  const std::string parent = ParentDirectory(path);
  if (ResolvedDirectories().find(DirectoryKey(parent)) == ResolvedDirectories().end()) Remember(parent, parent);
}

void CountDirectoryRead() { ++directory_reads; }

}  // namespace internal

uint64_t DirectoryReads() { return directory_reads; }

std::string NativePath(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::string_view rest = text;
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    char letter = text[0] >= 'a' ? static_cast<char>(text[0] - 'a' + 'A') : text[0];
    char name[] = "POSTVANE_DRIVE_X";
    name[sizeof(name) - 2] = letter;
    rest = text.substr(2);
    const char* root = getenv(name);
    if (root != nullptr && *root != '\0') {
      out = root;
      bool rest_has_separator = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
      if (out.back() == '/' && rest_has_separator) {
        out.pop_back();
      } else if (out.back() != '/' && !rest_has_separator && !rest.empty()) {
        out += '/';  // "X:name" is a name in the drive's root
      }
    }
  }
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

std::string ResolvePath(std::string_view path) {
  std::string given(path);
  if (given.empty()) return given;
  const bool absolute = given[0] == '/';
  const bool trailing = given.back() == '/';
  if (absolute) {
    auto hit = ResolvedDirectories().find(DirectoryKey(given));
    if (hit != ResolvedDirectories().end()) {
      return trailing && hit->second != "/" ? hit->second + "/" : hit->second;
    }
  }
  if (Exists(given)) {
    // A directory named with its trailing "/" (SPOOLDIR, MAILDIR) is looked
    // up once; a name found as given is in a directory found as given.
    if (absolute && trailing) {
      Remember(given, given);
      // Found with its trailing "/": a directory (or a link to one).
      SeenDirectories().insert(DirectoryKey(given));
    } else if (absolute) {
      Remember(internal::ParentDirectory(given), internal::ParentDirectory(given));
    }
    return given;
  }

  // Split into components.
  std::vector<std::string_view> parts;
  std::string_view view(given);
  size_t i = 0;
  while (i < view.size()) {
    while (i < view.size() && view[i] == '/') ++i;
    size_t start = i;
    while (i < view.size() && view[i] != '/') ++i;
    if (i > start) parts.push_back(view.substr(start, i - start));
  }

  auto prefix = [&](size_t count) {
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < count; ++k) out = Join(out, parts[k]);
    return out;
  };

  // The longest prefix that is remembered or exists as written: exact names
  // win, so it needs no search. Usually only the last component is missing.
  size_t known = parts.size();
  std::string base;
  while (known > 0) {
    --known;
    base = prefix(known);
    if (known == 0) break;
    if (absolute) {
      auto hit = ResolvedDirectories().find(base);
      if (hit != ResolvedDirectories().end()) {
        base = hit->second;
        break;
      }
    }
    if (Exists(base)) {
      Remember(base, base);
      break;
    }
  }

  for (size_t k = known; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    std::string next;
    if (part != "." && part != "..") {
      // The exact name, in a directory that resolved to another case (as
      // written it was ruled out above).
      std::string exact = Join(base, part);
      if (base != prefix(k) && Exists(exact)) {
        next = exact;
      } else {
        std::string found = FindIgnoringCase(base, std::string(part));
        if (!found.empty()) next = Join(base, found);
      }
    }
    if (next.empty()) {
      // Not there in any case: this and the rest stay as given.
      for (size_t r = k; r < parts.size(); ++r) base = Join(base, parts[r]);
      break;
    }
    base = next;
    if (k + 1 < parts.size()) Remember(prefix(k + 1), base);
  }
  if (trailing && !base.empty() && base.back() != '/') base += '/';
  return base;
}

std::string ExecutableDirectory() {
  // The executable does not move while it runs: read once.
  static std::string directory;
  static bool known = false;
  if (known) return directory;
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  known = true;
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return directory;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // A final "." followed only by stars matches the end of a name without a
  // dot, so "*.*" and "NAME.*" match "NAME".
  auto dot_stars = [&](size_t i) {
    if (i + 1 >= pattern.size() || pattern[i] != '.') return false;
    for (size_t k = i + 1; k < pattern.size(); ++k) {
      if (pattern[k] != '*') return false;
    }
    return true;
  };
  // matches[i * (N + 1) + j]: pattern from i matches name from j.
  const size_t P = pattern.size(), N = name.size();
  std::vector<char> matches((P + 1) * (N + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return matches[i * (N + 1) + j]; };
  at(P, N) = 1;
  for (size_t i = P; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      char c = pattern[i];
      bool m;
      if (c == '*') {
        m = at(i + 1, j) || (j < N && at(i, j + 1));
      } else if (j == N) {
        m = dot_stars(i);
      } else {
        m = (c == '?' || lower(c) == lower(name[j])) && at(i + 1, j + 1);
      }
      at(i, j) = m;
    }
  }
  return at(0, 0) != 0;
}

}  // namespace pv::os
