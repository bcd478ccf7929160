// Native paths, case-insensitive resolution of existing names, the program's
// directory and OS/2 wildcards.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of directory that equals name ignoring case: the first in byte
// order of the inexact matches (an exact match was ruled out by the caller).
// Empty when there is none or the directory cannot be read.
std::string FindIgnoringCase(const std::string& directory, const std::string& name) {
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

}  // namespace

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
  if (given.empty() || Exists(given)) return given;

  // Split into components; remember the leading and trailing separators.
  bool absolute = given[0] == '/';
  bool trailing = given.back() == '/';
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

  // The longest prefix that exists as written: exact names win, so it needs
  // no search. Usually only the last component is missing.
  size_t known = parts.size();
  std::string base;
  while (known > 0) {
    --known;
    base = prefix(known);
    if (known == 0 || Exists(base)) break;
  }

  for (size_t k = known; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    std::string next;
    if (part != "." && part != "..") {
      std::string found = FindIgnoringCase(base, std::string(part));
      if (!found.empty()) next = Join(base, found);
    }
    if (next.empty()) {
      // Not there in any case: this and the rest stay as given.
      for (size_t r = k; r < parts.size(); ++r) base = Join(base, parts[r]);
      break;
    }
    base = next;
  }
  if (trailing && !base.empty() && base.back() != '/') base += '/';
  return base;
}

std::string ExecutableDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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
