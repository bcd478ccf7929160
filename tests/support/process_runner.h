// Runs the built postvane binary for end-to-end tests: in a given directory,
// with exactly the given environment, optional standard input, and captured
// standard output, exit code or terminating signal.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pv::test {

struct ProcessResult {
  int exit_code = -1;   // -1 when it died by a signal
  int signal = 0;       // the signal that ended it, 0 when it exited
  std::string out;      // standard output, byte for byte
  std::string err;      // standard error, byte for byte
};

struct ProcessSpec {
  std::vector<std::string> args;             // without argv[0]
  std::map<std::string, std::string> env;    // the whole environment
  std::string cwd;                           // empty = current directory
  std::string input;                         // fed to standard input
  std::string binary;                        // empty = the built postvane
  // Resource limits set in the child before the program starts (resource,
  // soft and hard limit), as `ulimit` sets them.
  std::vector<std::pair<int, rlim_t>> limits;
  // Called in the child just before the program starts (async-signal-safe
  // calls only: the test process may have threads).
  void (*before_exec)() = nullptr;
};

ProcessResult RunProcess(const ProcessSpec& spec);

// Starts the process of a spec with the given descriptors as its standard
// input and output (and standard error, when error_fd is not -1; else the
// caller's), and returns its id without waiting (-1 when fork fails).
pid_t SpawnProcess(const ProcessSpec& spec, int input_fd, int output_fd, int error_fd = -1);

// The environment every end-to-end test starts from: its own semaphore
// directory and drive C under root, ETC pointing into root, a fixed zone.
std::map<std::string, std::string> TestEnvironment(const std::string& root);

}  // namespace pv::test
