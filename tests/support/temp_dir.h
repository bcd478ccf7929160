// A fresh temporary directory for one test, removed with everything in it
// when the object goes away. path() ends in "/".
#pragma once

#include <string>
#include <string_view>

namespace pv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + relative.
  std::string At(std::string_view relative) const { return path_ + std::string(relative); }
  // Writes bytes into a file below the directory, creating its directories.
  void Write(std::string_view relative, std::string_view bytes) const;
  // The bytes of a file below the directory; empty when it does not exist.
  std::string Read(std::string_view relative) const;
  bool Exists(std::string_view relative) const;
  void MakeDirectory(std::string_view relative) const;

 private:
  std::string path_;
};

// Reads a whole file by absolute path; empty when it does not exist.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

}  // namespace pv::test
