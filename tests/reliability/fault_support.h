// Faults that the reliability tests make for themselves: a small file system
// of their own, a file held the way another copy of the program holds it, a
// run of the binary in the background that can be watched, signalled and
// given up on, and a listing of a directory tree to compare before and after.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_runner.h"
#include "support/site.h"
#include "support/tail_records.h"
#include "support/temp_dir.h"

namespace pv::test {

// A message that a mailbox holds before the run under test.
inline constexpr char kSmallMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: first\r\n"
    "\r\n"
    "the message that is already there\r\n";

// A message of about `bytes` bytes: a header and numbered body lines.
inline std::string LargeMessage(size_t bytes) {
  std::string m =
      "From: Carol <carol@remote.test>\r\n"
      "To: joe@localhost\r\n"
      "Subject: large\r\n"
      "\r\n";
  m.reserve(bytes + 80);
  for (size_t line = 0; m.size() < bytes; ++line) {
    m += "line " + std::to_string(line) + " of a message too large for the disk it goes to\r\n";
  }
  return m;
}

// The text of the last log entry with its line end, "" when there is none.
inline std::string LastLogText(const Site& site) {
  std::string log = site.LogTexts();
  if (log.empty()) return log;
  size_t start = log.rfind('\n', log.size() - 2);
  return log.substr(start == std::string::npos ? 0 : start + 1);
}

// A tmpfs of the given size mounted on an existing directory for the life of
// the object. Mounting needs root; when it is refused, mounted() is false and
// failure() says why. The file system is detached when the object goes, so a
// file that a killed run left open cannot keep it.
class SmallDisk {
 public:
  SmallDisk(const std::string& mount_point, size_t bytes) : point_(mount_point) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      failure_ = "mount -t tmpfs on " + point_ + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }

  // Remounts the file system read-only (also for root, unlike a mode).
  bool MakeReadOnly() {
    if (mount("tmpfs", point_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    failure_ = "remount read-only: " + std::string(std::strerror(errno));
    return false;
  }

 private:
  std::string point_;
  bool mounted_ = false;
  std::string failure_;
};

// Whether a fault test that cannot set up its fault must fail rather than
// skip: POSTVANE_REQUIRE_FAULTS=1, as on the CI machine, which runs as root.
inline bool FaultsRequired() {
  const char* value = std::getenv("POSTVANE_REQUIRE_FAULTS");
  return value != nullptr && std::string(value) == "1";
}

// Ends a test whose fault cannot be set up here: a skip, or a failure when
// faults are required.
#define PV_FAULT_UNAVAILABLE(why)                                                          \
  do {                                                                                     \
    if (::pv::test::FaultsRequired()) {                                                    \
      FAIL() << "cannot set up the fault, and POSTVANE_REQUIRE_FAULTS=1: " << (why);       \
    } else {                                                                               \
      GTEST_SKIP() << (why);                                                               \
    }                                                                                      \
  } while (0)

// The message of a test that cannot mount its file system.
inline std::string NoMountMessage(const SmallDisk& disk) {
  return "this test mounts a tmpfs of its own and needs root (" + disk.failure() + ")";
}

// Holds a whole-file write lock on a file, as a copy of the program that has
// the file open with deny-write sharing does (an open file description lock,
// the kind the platform layer takes).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held_ = fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~HeldFile() {
    if (fd_ >= 0) close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Whether process `pid` is, or comes within the time-out to be, blocked in
// the system call of that number (/proc/<pid>/syscall): 0 a read (of
// standard input), 72 an fcntl (a lock wait). A run that holds its message
// in memory shows no file for a test to wait on.
inline bool WaitUntilInSystemCall(pid_t pid, long number, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  int seen = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(path);
    long current = -1;
    // Seen twice in a row: not a call passed through on the way.
    if (in >> current && current == number) {
      if (++seen == 2) return true;
    } else {
      seen = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// How a background run gets its standard input.
enum class Input {
  kFile,  // the file itself: a regular file, read where it lies
  kPipe,  // the file's bytes through a pipe, as a mail server hands a message over
};

// A run of the built binary in the background: standard input from a file
// (or /dev/null), standard output collected when it ends.
class BackgroundRun {
 public:
  explicit BackgroundRun(const ProcessSpec& spec, const std::string& input_file = "/dev/null",
                         Input input = Input::kFile) {
    int in = open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    if (in < 0 || pipe2(out, O_CLOEXEC) != 0) {
      if (in >= 0) close(in);
      return;
    }
    if (input == Input::kPipe) {
      int feed[2];
      if (pipe2(feed, O_CLOEXEC) != 0) {
        close(in);
        close(out[0]);
        close(out[1]);
        return;
      }
      feeder_ = std::thread([source = in, sink = feed[1]] {
        // A run that ends before it read everything closes the pipe: the
        // write fails instead of raising SIGPIPE in the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        char block[65536];
        ssize_t n;
        while ((n = read(source, block, sizeof block)) > 0) {
          if (write(sink, block, static_cast<size_t>(n)) != n) break;
        }
        close(source);
        close(sink);
      });
      in = feed[0];
    }
    pid_ = SpawnProcess(spec, in, out[1]);
    close(in);
    close(out[1]);
    out_fd_ = out[0];
  }
  ~BackgroundRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (feeder_.joinable()) feeder_.join();
    if (out_fd_ >= 0) close(out_fd_);
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  bool started() const { return pid_ > 0; }
  // See WaitUntilInSystemCall.
  bool WaitUntilIn(long number) { return pid_ > 0 && !Ended() && WaitUntilInSystemCall(pid_, number); }
  void Signal(int signal_number) {
    if (pid_ > 0 && !ended_) kill(pid_, signal_number);
  }

  // Whether the run has ended, without waiting; the moment the end was
  // first seen is kept (Seconds()).
  bool Ended() {
    if (pid_ <= 0 || ended_) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    ended_ = true;
    ended_at_ = std::chrono::steady_clock::now();
    return true;
  }
  // From the start to the end of the run as Ended() or Wait() first saw it.
  double Seconds() const { return std::chrono::duration<double>(ended_at_ - started_at_).count(); }

  // Waits for the end of the run; a run still going after the time-out is
  // killed and reported with timed_out set.
  ProcessResult Wait(std::chrono::seconds timeout, bool* timed_out) {
    *timed_out = false;
    ProcessResult result;
    if (pid_ <= 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Ended()) {
      Drain(result.out);
      if (std::chrono::steady_clock::now() >= deadline) {
        *timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended_ = true;
        ended_at_ = std::chrono::steady_clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Drain(result.out);
    if (WIFEXITED(status_)) {
      result.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      result.signal = WTERMSIG(status_);
    }
    return result;
  }

 private:
  void Drain(std::string& out) {
    for (;;) {
      struct pollfd fd = {out_fd_, POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return;
      char buffer[4096];
      ssize_t n = read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread feeder_;
  bool ended_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ended_at_ = started_at_;
};

// Every entry below a directory (symbolic links not followed) with its kind,
// its permission bits and, for a regular file, its bytes: what a test compares
// before and after a run to see that nothing else changed.
struct TreeEntry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO
  unsigned mode = 0;
  std::string bytes;  // a file's contents, a link's target
  bool operator==(const TreeEntry&) const = default;
};

// The bytes of a file read straight into a string of its size (large
// mailboxes are read without a second copy).
inline std::string ReadWhole(const std::string& path, size_t size) {
  std::string bytes(size, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, bytes.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  return bytes;
}

inline std::map<std::string, TreeEntry> Tree(const std::string& root) {
  std::map<std::string, TreeEntry> tree;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && IsIdleTailRecord(path))) continue;
    TreeEntry entry;
    entry.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      entry.kind = 'f';
      entry.bytes = ReadWhole(path, static_cast<size_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = 'l';
      entry.bytes = std::filesystem::read_symlink(it->path(), ec).string();
    } else if (S_ISFIFO(st.st_mode)) {
      entry.kind = 'p';
    }
    tree[path.substr(root.size())] = std::move(entry);
  }
  return tree;
}

// The tree of a site without the log, the semaphores and drive C, which
// every run touches.
inline std::map<std::string, TreeEntry> SiteTree(const Site& site) {
  std::map<std::string, TreeEntry> tree = Tree(site.root());
  std::erase_if(tree, [](const auto& entry) {
    const std::string& name = entry.first;
    return name == "postvane.log" || name.rfind("sem", 0) == 0 || name.rfind("c/", 0) == 0;
  });
  return tree;
}

// Whether a path names a run's lock file, ".pv-<run id>.lock".
inline bool IsRunLock(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.rfind(".pv-", 0) == 0 && name.size() > 9 && name.compare(name.size() - 5, 5, ".lock") == 0;
}

// The capture of standard input that a run ended by a fatal error or a
// signal kept in SPOOLDIR: the one other file there beside the run's lock
// file, which lists it as kept. Empty, and a test failure, otherwise.
inline std::string KeptCapture(const Site& site) {
  std::vector<std::string> others, locks;
  for (const std::string& name : site.Files("spool")) (IsRunLock(name) ? locks : others).push_back(name);
  if (others.size() != 1 || locks.size() != 1) {
    ADD_FAILURE() << "not one capture beside one lock file in SPOOLDIR: " << others.size() << " and "
                  << locks.size();
    return "";
  }
  const std::string record = site.Read("spool/" + locks[0]);
  EXPECT_NE(record.find("K " + site.SpoolDir() + others[0] + "\n"), std::string::npos)
      << "the capture is not recorded as kept: " << record;
  return others[0];
}

inline std::string Describe(const std::map<std::string, TreeEntry>& tree) {
  std::string text;
  for (const auto& [name, entry] : tree) {
    text += name + " " + entry.kind + " " + std::to_string(entry.mode) + " " +
            std::to_string(entry.bytes.size()) + "\n";
  }
  return text;
}

}  // namespace pv::test
