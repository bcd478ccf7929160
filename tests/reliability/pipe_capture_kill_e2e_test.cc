// A message too large to hold in memory, through a pipe, goes into a file
// of SPOOLDIR without a name (or, where the file system cannot make one, a
// hidden file of the run): a kill at any system call leaves no capture
// under a name that a sweep would not handle, and the mailbox holds the
// message whole or not at all once the sweep has healed it. A fatal end
// keeps the capture whole under its name, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/crash_support.h"
#include "reliability/fault_support.h"
#include "reliability/syscall_killer.h"
#include "support/site.h"

namespace pv::test {
namespace {

constexpr char kRules[] = "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n";

// Feeds `bytes` into a pipe from a thread; path() names its reading end for
// an open of its own.
class Feed {
 public:
  explicit Feed(const std::string& bytes) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    writer_ = std::thread([this, &bytes] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fds_[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fds_[1]);
    });
  }
  ~Feed() {
    if (writer_.joinable()) writer_.join();
    close(fds_[0]);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }
  // After the run: the reading end goes, so a writer still waiting fails.
  void Stop() {
    close(fds_[0]);
    fds_[0] = -1;
    if (writer_.joinable()) writer_.join();
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

std::string WithoutDate(const std::string& bytes) {
  static const std::regex kDate(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})");
  return std::regex_replace(bytes.substr(0, std::min<size_t>(bytes.size(), 300)), kDate, "DATE") +
         (bytes.size() > 300 ? bytes.substr(300) : std::string());
}

struct Variant {
  const char* what;
  void (*before_exec)();
};

const Variant kVariants[] = {{"a file without a name", &StopForTheTracer},
                             {"a hidden file where there are none without names", &RefuseUnnamedFilesAndStop}};

ProcessSpec RunSpec(Site& site) {
  ProcessSpec spec;
  spec.args = {"-t", "joe@localhost", "Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  return spec;
}

TEST(PipeCaptureKillE2e, AKillAtEverySystemCallLeavesNoNamedCaptureAndAWholeMailbox) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own start-up adds thousands of system calls";
#endif
  const std::string large = LargeMessage((1u << 20) + 4096);
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.what);
    // The stored form, from a run that is not cut off.
    Site reference("USERS = joe\n");
    reference.WriteRules(kRules);
    reference.dir().Write("mail/joe", kSmallMessage);
    ProcessSpec whole_spec = RunSpec(reference);
    whole_spec.before_exec = variant.before_exec;
    KilledRun whole;
    {
      Feed feed(large);
      whole = RunKilledAt(whole_spec, 0, feed.path());
      feed.Stop();
    }
    ASSERT_EQ(whole.exit_code, 0);
    const std::string delivered = WithoutDate(reference.Read("mail/joe"));
    ASSERT_NE(delivered.find(large), std::string::npos);
    ASSERT_TRUE(reference.Files("spool").empty());
    const std::vector<std::string> failures = ForEveryN(whole.syscalls, [&](long n) -> std::string {
      Site site("USERS = joe\n");
      site.WriteRules(kRules);
      site.dir().Write("mail/joe", kSmallMessage);
      ProcessSpec spec = RunSpec(site);
      spec.before_exec = variant.before_exec;
      Feed feed(large);
      const KilledRun cut = RunKilledAt(spec, n, feed.path());
      feed.Stop();
      if (!cut.killed && cut.exit_code != 0) return "ended with exit code " + std::to_string(cut.exit_code);
      for (const std::string& name : site.Files("spool")) {
        // The run's lock file and its hidden files are the sweep's.
        if (name.rfind(".pv-", 0) != 0) return "a capture under a name: " + name;
      }
      // What the sweep does once the run's files are old.
      ProcessResult sweep = site.Run({"--sweep"});
      if (sweep.exit_code != 0) return "the sweep failed: " + sweep.out;
      const std::string stored = WithoutDate(site.Read("mail/joe"));
      if (stored != kSmallMessage && stored != delivered) return "the mailbox holds a piece of the message";
      return {};
    }, 4);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << whole.syscalls << " cut-off points, first: "
                                  << (failures.empty() ? "" : failures[0]);
  }
}

// A fatal end (a routing file that names no known action) keeps the
// capture whole under its name, and leaves no hidden file beside it.
TEST(PipeCaptureKillE2e, AFatalEndKeepsTheWholeCaptureUnderItsName) {
  const std::string large = LargeMessage((1u << 20) + 4096);
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.what);
    Site site("USERS = joe\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = NOSUCHACTION\nTARGET = joe\n");
    ProcessSpec spec = RunSpec(site);
    spec.before_exec = variant.before_exec == &StopForTheTracer ? nullptr : &RefuseUnnamedFiles;
    Feed feed(large);
    const int in = open(feed.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = SpawnProcess(spec, in, out);
    close(in);
    close(out);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    feed.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string kept = KeptCapture(site);
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(site.Read("spool/" + kept) == large);
    std::vector<std::string> hidden;
    for (const std::string& name : site.Files("spool")) {
      if (name.rfind(".pv-", 0) == 0 && name.find(".lock") == std::string::npos) hidden.push_back(name);
    }
    EXPECT_EQ(hidden, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pv::test
