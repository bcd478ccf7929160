// A second local account, made for one test and removed after it, and a way
// to run code as that account: the attacks of another local user on files in
// a directory every user may write to. Making it needs root and useradd; when
// either is missing, made() is false and failure() says why.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace pv::test {

class SecondAccount {
 public:
  SecondAccount();
  ~SecondAccount();
  SecondAccount(const SecondAccount&) = delete;
  SecondAccount& operator=(const SecondAccount&) = delete;

  bool made() const { return made_; }
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `act` in a child process that has become this account (its group
  // and user ids, no supplementary groups); true when it returned true.
  bool RunAs(const std::function<bool()>& act) const;

 private:
  bool made_ = false;
  std::string failure_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace pv::test
