// A cap on the size of every file this process and the children it starts
// from now on write (RLIMIT_FSIZE), with SIGXFSZ ignored so that a write past
// it fails instead of ending the writer: a test of a copy that must end shows
// a copy that would run on as a failure, not as a full disk. Undone when the
// object goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace pv::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace pv::test
