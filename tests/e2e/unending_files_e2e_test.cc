// Files named from outside that could keep a run reading for ever: a list
// file, a message file or a configuration file that is a device, a FIFO
// that someone holds open for writing or a directory, or a list file larger
// than 64 MiB. Each is
// refused at once with the file error of its reader; a list file of exactly
// 64 MiB is still read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "frame/text.h"
#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(20);

const char kRules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = ";

// A FIFO in the site that the test itself holds open for writing, so that a
// reader of it would wait for data for ever.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~HeldFifo() {
    if (fd_ >= 0) close(fd_);
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

ProcessResult RunWithin(Site& site, const std::vector<std::string>& args, bool* timed_out) {
  ProcessSpec spec;
  spec.args = args;
  spec.env = site.env();
  spec.cwd = site.root();
  BackgroundRun run(spec);
  return run.Wait(kTimeLimit, timed_out);
}

std::string FatalConsole(const std::string& location, os::ErrorCode code) {
  return std::string(kBanner) + "\r\n" + location + "\r\n" + SystemErrorText(code);
}

TEST(UnendingFilesE2e, ListAndMessageFilesThatNeverEndAreRefused) {
  Site site("USERS = joe\n");
  const std::string fifo = site.dir().At("fifo");
  HeldFifo held(fifo);
  ASSERT_TRUE(held.held()) << "mkfifo or open of " << fifo;
  site.dir().MakeDirectory("folder");
  const std::string folder = site.dir().At("folder");
  const std::string sparse = site.dir().At("sparse");
  site.dir().Write("sparse", "");
  ASSERT_EQ(truncate(sparse.c_str(), (64 << 20) + 1), 0);
  const std::string message = site.WriteMessage("a.msg", "From: a@b\r\nTo: joe\r\n\r\nbody\r\n");
  const std::string addresses = site.dir().At("addresses");
  site.dir().Write("addresses", "a@b\njoe@localhost\n");

  struct Case {
    const char* what;
    std::string config;  // extra main configuration lines
    std::string target;  // the TARGET of the POP3 rule
    std::vector<std::string> args;
    std::string location;  // the fatal file error's location
    os::ErrorCode code;
    // Read with the command line, before the configuration names the log:
    // the entry goes to the default log.
    bool default_log = false;
  } cases[] = {
      {"USERS from a device", "USERS = %/dev/zero\n", "*", {"Main", message},
       "Cannot open file (1) /dev/zero", os::kAccessDenied},
      {"-t from a device", "", "*", {"-t", "%/dev/urandom", "Main", message},
       "Cannot open file (1) /dev/urandom", os::kAccessDenied, true},
      {"a TARGET list from a held FIFO", "", "%" + fifo, {"Main", message},
       "Cannot open file (1) " + fifo, os::kAccessDenied},
      {"POSTMASTERS from a directory", "POSTMASTERS = %" + folder + "\n", "*", {"Main", message},
       "Cannot open file (1) " + folder, os::kAccessDenied},
      {"ALIAS from a file over 64 MiB", "ALIAS = %" + sparse + "\n", "*", {"Main", message},
       "Cannot open file (1) " + sparse, os::kNotEnoughMemory},
      {"a Weasel address file from a held FIFO", "", "*", {"-w", "Main", message, fifo},
       "Cannot open file (1) " + UpperCase(fifo), os::kAccessDenied, true},
      {"a message from a device", "", "*", {"-w", "Main", "/dev/zero", addresses},
       "Cannot open file (2) /DEV/ZERO", os::kAccessDenied},
      {"built mail from a held FIFO", "", "*", {"-b", "-w", "Main", fifo, addresses},
       "Cannot open file (4) " + UpperCase(fifo), os::kAccessDenied},
      {"a list of messages from a held FIFO", "", "*", {"-l", "Main", fifo},
       "Cannot open file (9) " + UpperCase(fifo), os::kAccessDenied},
      {"a main configuration from a held FIFO", "", "*", {"-c", fifo, "Main", message},
       "Error opening config file " + fifo, os::kAccessDenied, true},
      {"a routing file from a device", "CONFIGFILE = /dev/zero\n", "*", {"Main", message},
       "Error opening config file /dev/zero", os::kAccessDenied},
  };
  for (const Case& c : cases) {
    site.WriteConfig("USERS = joe\n" + c.config);
    site.WriteRules(kRules + c.target + "\n");
    site.dir().Write("postvane.log", "");
    site.dir().Write("c/Postvane.Log", "");
    bool timed_out = false;
    ProcessResult r = RunWithin(site, c.args, &timed_out);
    ASSERT_FALSE(timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 3) << c.what;
    EXPECT_EQ(r.out, FatalConsole(c.location, c.code)) << c.what;
    const std::string entry = "FATAL ERROR: " + c.location + ". Code=" + std::to_string(c.code) + "\r\n";
    const std::string log = site.Read(c.default_log ? "c/Postvane.Log" : "postvane.log");
    EXPECT_EQ(log.size() > 20 ? log.substr(20) : log, entry) << c.what;
    EXPECT_TRUE(site.Files("mail").empty()) << c.what;
    EXPECT_TRUE(site.Files("spool").empty()) << c.what;
  }
}

// A list file over the limit is refused with the limit named, not with the
// system's text for memory that ran out.
TEST(UnendingFilesE2e, AListFileOverTheLimitIsRefusedNamingTheLimit) {
  Site site("USERS = joe\n");
  const std::string sparse = site.dir().At("sparse");
  site.dir().Write("sparse", "");
  ASSERT_EQ(truncate(sparse.c_str(), (64 << 20) + 1), 0);
  const std::string message = site.WriteMessage("a.msg", "From: a@b\r\nTo: joe\r\n\r\nbody\r\n");
  ProcessResult r = site.Run({"-t", "%" + sparse, "Main", message});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "postvane: Cannot open file (1) " + sparse + ": larger than the limit of 64 MiB for a list file\n");
}

// The bound is on the size: a list file of exactly 64 MiB is read (its one
// line of NUL bytes trims to nothing), and the message is delivered.
TEST(UnendingFilesE2e, AListFileOfExactly64MiBIsRead) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.dir().Write("big", "");
  ASSERT_EQ(truncate(site.dir().At("big").c_str(), 64 << 20), 0);
  site.WriteConfig("USERS = joe %" + site.dir().At("big") + "\n");
  site.WriteRules(std::string(kRules) + "*\n");
  const std::string message = "From: a@b\r\nTo: joe@localhost\r\n\r\nbody\r\n";
  bool timed_out = false;
  ProcessResult r = RunWithin(site, {"Main", site.WriteMessage("a.msg", message)}, &timed_out);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"joe"});
}

}  // namespace
}  // namespace pv::test
