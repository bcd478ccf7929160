// Sets or unsets environment variables for the life of one test and puts the
// previous values back afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pv::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Undone newest first, because a name changed twice has two entries. With A unset, Set to 1
    // and then to 2 saves "unset" and "1"; going backwards restores "1" and then unsets A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    tzset();
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
    tzset();
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
    tzset();
  }

 private:
  // Must run before the change. The old value is copied, since setenv may invalidate getenv's
  // pointer, and nullopt keeps an unset variable apart from an empty one.
  void Save(const std::string& name) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pv::test
