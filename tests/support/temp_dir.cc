/*
 * Creates a uniquely named directory, resolves relative names against it and deletes the tree on
 * destruction. The members that read and write go through the free functions ReadFile and
 * WriteFile, which take full paths.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pv::test {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs this writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "postvane-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = std::string(made ? made : pattern.c_str()) + "/";
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path full = std::filesystem::path(At(relative));
  // An ofstream does not create missing directories, so this comes first.
  std::filesystem::create_directories(full.parent_path());
  WriteFile(full.string(), bytes);
}

std::string TempDir::Read(std::string_view relative) const { return ReadFile(At(relative)); }

bool TempDir::Exists(std::string_view relative) const {
  return std::filesystem::exists(std::filesystem::path(At(relative)));
}

void TempDir::MakeDirectory(std::string_view relative) const {
  std::filesystem::create_directories(std::filesystem::path(At(relative)));
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps "\r\n" as it is on every platform.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pv::test
