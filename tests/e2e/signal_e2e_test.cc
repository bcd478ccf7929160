// A signal that ends the program leaves its line in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

TEST(SignalE2e, InterruptWhileWaitingOnStandardInput) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  // Finished before envp takes pointers into it: adding a string later could move the others and
  // leave those pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [key, value] : site.env()) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = POSTVANE_BINARY;
  std::string config = "Main";
  char* argv[] = {binary.data(), config.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    // A write end left open in the child would keep its own standard input from ever reaching end
    // of file.
    close(input[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (chdir(site.root().c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  close(input[0]);
  // Wait until the program reads standard input.
  ASSERT_TRUE(WaitUntilInSystemCall(pid, 0)) << "the run never read its input";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed after the wait, because closing it earlier would end the input and let the run finish
  // without the signal.
  close(input[1]);
  // The program must die of the signal itself; a normal exit after logging would fail here. The
  // log line has its own number for Ctrl+C, 1, whatever the value of SIGINT.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  std::string log = site.Read("postvane.log");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d FATAL ERROR: Got signal 1 \(Ctrl\+C\)\r\n)")))
      << log;
}

}  // namespace
}  // namespace pv::test
