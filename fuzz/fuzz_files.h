// The files of a fuzz target: a directory of its own under /tmp, made on
// first use and removed with every file named through it when the fuzzer
// exits.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzz {

struct FuzzFiles {
  std::string dir;
  std::vector<std::string> files;
};

inline FuzzFiles& Files() {
  static FuzzFiles files;
  return files;
}

inline void RemoveFuzzFiles() {
  for (const std::string& file : Files().files) unlink(file.c_str());
  rmdir(Files().dir.c_str());
}

// The directory, ending in "/".
inline const std::string& FuzzDirectory() {
  FuzzFiles& f = Files();
  if (f.dir.empty()) {
    char pattern[] = "/tmp/postvane-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) abort();
    f.dir = std::string(dir) + "/";
    atexit(RemoveFuzzFiles);
  }
  return f.dir;
}

// The path of a file in the directory, removed at exit.
inline std::string FuzzFile(const std::string& name) {
  std::string path = FuzzDirectory() + name;
  Files().files.push_back(path);
  return path;
}

// Replaces the file's bytes; false when it cannot be written.
inline bool WriteFuzzFile(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

}  // namespace fuzz
