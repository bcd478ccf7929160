/*
 * Checks the log's entry format, its choice of file and its behaviour with many writers. Each test
 * runs in a temporary directory, to which the fixture points drive C: and the semaphore directory
 * through environment variables, so that Log and DefaultLogFile find them there. The tests with
 * several processes fork writers onto one shared file, wait for them, and then read the file back
 * line by line to see that no entry was lost or mixed with another.
 */
#include "frame/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before a test uses its Log. The sem directory is not made here, unlike c below.
    setenv("POSTVANE_SEMDIR", dir_.At("sem").c_str(), 1);
    setenv("POSTVANE_DRIVE_C", dir_.At("c").c_str(), 1);
    dir_.MakeDirectory("c");
  }
  void TearDown() override {
    unsetenv("POSTVANE_SEMDIR");
    unsetenv("POSTVANE_DRIVE_C");
  }
  test::TempDir dir_;
};

// getline removes the LF but leaves the CR, so the pattern has to end with it.
const std::regex kEntry(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (.*)\r)");

TEST_F(LogTest, EntryFormAndTheCutAt233) {
  Log log;
  log.SetFile(dir_.At("postvane.log"));
  log.Write("Cfg=Main From=a@b To=c@d Size=10 Stat=Ok");
  log.Write(std::string(250, 'x'));
  log.Write(std::string(233, 'y'));
  std::istringstream lines(dir_.Read("postvane.log"));
  std::string line;
  std::smatch m;
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_TRUE(std::regex_match(line, m, kEntry)) << line;
  EXPECT_EQ(m[1], "Cfg=Main From=a@b To=c@d Size=10 Stat=Ok");
  ASSERT_TRUE(std::getline(lines, line));
  // The stamp and its blank take 20 characters (10 for the date, 8 for the time, 2 blanks); with
  // 233 of text, CR and LF that makes 255.
  EXPECT_EQ(line.size() + 1, 255u);  // the LF that getline took
  EXPECT_EQ(line.substr(20), std::string(233, 'x') + "\r");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.substr(20), std::string(233, 'y') + "\r");
}

// Drive C: that is the file system's root gets no log file at the root.
TEST_F(LogTest, TheDefaultIsNeverAtTheFileSystemsRoot) {
  for (const char* drive : {"", "/"}) {
    // The empty string stands for a variable that is not set at all; the other round sets the root
    // explicitly.
    if (*drive == '\0') {
      unsetenv("POSTVANE_DRIVE_C");
    } else {
      setenv("POSTVANE_DRIVE_C", drive, 1);
    }
    EXPECT_EQ(DefaultLogFile(), kRootDefaultLog) << "POSTVANE_DRIVE_C=" << drive;
  }
}

TEST_F(LogTest, EmptySettingWritesNothingAndDefaultIsOnDriveC) {
  Log log;
  log.Write("nothing");
  EXPECT_FALSE(dir_.Exists("c/Postvane.Log"));
  EXPECT_EQ(DefaultLogFile(), dir_.At("c/Postvane.Log"));
  log.UseDefaultIfEmpty();
  log.Write("FATAL ERROR: x");
  EXPECT_NE(dir_.Read("c/Postvane.Log").find(" FATAL ERROR: x\r\n"), std::string::npos);
}

TEST_F(LogTest, LogInMissingDirectorySwitchesToTheDefaultForTheRun) {
  Log log;
  log.SetFile(dir_.At("missing/dir/x.log"));
  log.Write("first");
  // The failed write changes the log's own file name, so the second entry goes straight to the
  // default file as well.
  EXPECT_EQ(log.file(), dir_.At("c/Postvane.Log"));
  log.Write("second");
  std::string text = dir_.Read("c/Postvane.Log");
  EXPECT_NE(text.find(" first\r\n"), std::string::npos);
  EXPECT_NE(text.find(" second\r\n"), std::string::npos);
}

TEST_F(LogTest, ExistingLogIsExtendedNeverTruncated) {
  dir_.Write("old.log", "earlier entry\r\n");
  Log log;
  log.SetFile(dir_.At("old.log"));
  log.Write("new");
  std::string text = dir_.Read("old.log");
  // rfind with position 0 can match only at the start, so this tests that the old entry is still
  // the first thing in the file.
  EXPECT_EQ(text.rfind("earlier entry\r\n", 0), 0u);
  EXPECT_NE(text.find(" new\r\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersLeaveWholeLines) {
  const int kProcesses = 8;
  const int kEntries = 200;
  std::string path = dir_.At("shared.log");
  for (int p = 0; p < kProcesses; ++p) {
    if (fork() == 0) {
      Log log;
      log.SetFile(path);
      for (int i = 0; i < kEntries; ++i) {
        log.Write("process " + std::to_string(p) + " entry " + std::to_string(i) + " " +
                  std::string(100, static_cast<char>('a' + p)));
      }
      // _exit ends the child without the exit handlers and stream flushing inherited from the test
      // runner.
      _exit(0);
    }
  }
  for (int p = 0; p < kProcesses; ++p) wait(nullptr);
  std::istringstream lines(dir_.Read("shared.log"));
  std::string line;
  int count = 0;
  // The back-reference asks for 99 more of the same letter, 100 in all, so a line with two
  // writers' text mixed in does not match.
  const std::regex whole(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d process (\d) entry \d+ ([a-h])\2{99}\r)");
  while (std::getline(lines, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    // Number and letter must come from the same writer: process 3 writes d, which is 'a' + 3.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
  }
  EXPECT_EQ(count, kProcesses * kEntries);
}


// Entries written while another process holds the log's mutex (each writer
// gives up waiting after 8 seconds and writes anyway) still never land on
// one another: all writers time out at about the same moment.
TEST_F(LogTest, EntriesWrittenAfterTheMutexTimedOutAreAllThere) {
  const int kProcesses = 48;
  const std::string path = dir_.At("shared.log");
  {
    Log make;  // makes the semaphore directory and the mutex
    make.SetFile(path);
    make.Write("first");
  }
  os::MutexSemaphore held;
  ASSERT_EQ(held.Open("\\SEM32\\Postvane\\Log"), os::kNoError);
  // The parent keeps the mutex until the end of the test, so no writer can get it.
  ASSERT_EQ(held.Request(0), os::kNoError);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (int p = 0; p < kProcesses; ++p) {
    if (fork() == 0) {
      // The read below sees the end of the pipe only when every write end is closed, so each child
      // has to drop its inherited one or none would start.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(1);
      Log log;
      log.SetFile(path);
      log.Write("process " + std::to_string(p) + " " + std::string(150, 'x'));
      _exit(0);
    }
  }
  close(go[0]);
  close(go[1]);  // every writer starts now
  for (int p = 0; p < kProcesses; ++p) wait(nullptr);
  std::istringstream lines(dir_.Read("shared.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  // The entry made at the start plus one for each writer: 49 lines.
  EXPECT_EQ(count, 1 + kProcesses);
}

}  // namespace
}  // namespace pv
