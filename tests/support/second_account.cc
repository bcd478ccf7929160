/*
 * Creates a throwaway system account through useradd and runs code as it in a forked child. A
 * failed constructor leaves made_ false, with the reason in failure_, and RunAs then returns false
 * without forking. The destructor retries userdel until the account is gone or 50 attempts are
 * spent.
 */
#include "support/second_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pv::test {

namespace {

// The useradd and userdel commands, quiet; their exit code.
int Command(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()); }

}  // namespace

SecondAccount::SecondAccount() {
  if (geteuid() != 0) {
    failure_ = "making a second account needs root";
    return;
  }
  static int made_in_process = 0;
  // Process id plus counter keeps names apart: process 4321 makes pvt4321x1, then pvt4321x2.
  name_ = "pvt" + std::to_string(getpid()) + "x" + std::to_string(++made_in_process);
  // Other tests may make accounts at the same moment: the account files are
  // locked while one is made, so a refusal is tried again.
  for (int attempt = 0; attempt < 50 && !made_; ++attempt) {
    if (Command("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name_) == 0) {
      made_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!made_) {
    failure_ = "useradd " + name_ + " failed (is the passwd package installed?)";
    return;
  }
  const struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) {
    failure_ = "no passwd entry for " + name_ + " after useradd";
    made_ = false;
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

SecondAccount::~SecondAccount() {
  // An account can exist although made_ is false, so the passwd entry then decides whether there
  // is anything to remove.
  if (name_.empty() || (!made_ && getpwnam(name_.c_str()) == nullptr)) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Command("userdel " + name_) == 0 || getpwnam(name_.c_str()) == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SecondAccount::RunAs(const std::function<bool()>& act) const {
  if (!made_) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The user id goes last: once root is given up, the groups could no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pv::test
