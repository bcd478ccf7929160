#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platform/posix_internal.h"
#include "platform/scoped_env.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here, not made: the mutex tests leave it to Create, the event tests build the
    // tree themselves.
    env_.Set("POSTVANE_SEMDIR", dir_.At("sem"));
    env_.Unset("XDG_RUNTIME_DIR");
  }
  // Declared before env_ and so destroyed after it: the variables are put back before the
  // directory they name goes away.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(SemaphoreTest, NamesMapToFilesBelowTheDirectory) {
  // The part after the directory is put in capitals and a doubled backslash counts as one. Refused
  // are "." and ".." components, a slash inside the name, another first component and an empty
  // rest.
  struct Case {
    const char* name;
    const char* relative;  // null: refused
  } cases[] = {
      {"\\SEM32\\Postvane\\Log", "sem/SEM32/POSTVANE/LOG"},
      {"\\sem32\\weasel\\forwardmail", "sem/SEM32/WEASEL/FORWARDMAIL"},
      {"\\SEM32\\A\\\\B", "sem/SEM32/A/B"},
      {"\\SEM32\\..\\X", nullptr},
      {"\\SEM32\\.", nullptr},
      {"\\SEM32\\A/../../B", nullptr},
      {"\\OTHER\\X", nullptr},
      {"\\SEM32\\", nullptr},
  };
  for (const Case& c : cases) {
    std::string path;
    ErrorCode e = internal::SemaphorePath(c.name, false, &path);
    if (c.relative) {
      EXPECT_EQ(e, 0u) << c.name;
      EXPECT_EQ(path, dir_.At(c.relative)) << c.name;
    } else {
      EXPECT_EQ(e, kInvalidParameter) << c.name;
    }
  }
}

TEST_F(SemaphoreTest, MutexOpenCreateAndDirectories) {
  MutexSemaphore m;
  // Open does not create what it fails to find.
  EXPECT_EQ(m.Open("\\SEM32\\Postvane\\Log"), kSemaphoreNotFound);  // not there yet
  ASSERT_EQ(m.Create("\\SEM32\\Postvane\\Log"), 0u);
  struct stat st;
  ASSERT_EQ(stat(dir_.At("sem/SEM32/POSTVANE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir_.At("sem/SEM32/POSTVANE/LOG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  MutexSemaphore again;
  EXPECT_EQ(again.Create("\\SEM32\\POSTVANE\\LOG"), kDuplicateName);  // exists
  EXPECT_EQ(again.Open("\\sem32\\postvane\\log"), 0u);
  EXPECT_EQ(m.Close(), 0u);
  EXPECT_EQ(again.Close(), 0u);
}

TEST_F(SemaphoreTest, MutexWithinOneProcess) {
  MutexSemaphore a, b;
  ASSERT_EQ(a.Create("\\SEM32\\T\\M"), 0u);
  ASSERT_EQ(b.Open("\\SEM32\\T\\M"), 0u);
  ASSERT_EQ(a.Request(0), 0u);
  // The hold belongs to the object, not to the process. A POSIX record lock, which a process owns
  // as a whole, would let b in here.
  EXPECT_EQ(b.Request(0), kTimeout);
  EXPECT_EQ(b.Request(5), kTimeout);
  EXPECT_EQ(a.Release(), 0u);
  EXPECT_EQ(b.Request(0), 0u);
  EXPECT_EQ(a.Request(0), kTimeout);
  // b still holds the mutex at this point, so the request by a on the next line succeeds only if
  // Close gave it up.
  EXPECT_EQ(b.Close(), 0u);  // closing releases
  EXPECT_EQ(a.Request(0), 0u);
}

TEST_F(SemaphoreTest, MutexBetweenProcessesTimesOutAndIsFreedByTheHolderDying) {
  MutexSemaphore mine;
  ASSERT_EQ(mine.Create("\\SEM32\\T\\SHARED"), 0u);
  // The child's byte on this pipe says that it holds the mutex. Without that wait the parent's
  // request could come first and succeed instead of timing out.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    MutexSemaphore theirs;
    char ok = theirs.Open("\\SEM32\\T\\SHARED") == 0 && theirs.Request(1000) == 0 ? 'y' : 'n';
    // _exit ends the child without running the exit handlers and flushing the stdio buffers it
    // inherited from the test process.
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();  // holds the mutex until killed
    _exit(0);
  }
  // With the parent's copy of the writing end closed, the read below returns 0 if the child dies
  // early, instead of blocking for good.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  uint32_t start = MillisecondCounter();
  EXPECT_EQ(mine.Request(40), kTimeout);
  EXPECT_GE(MillisecondCounter() - start, 40u);

  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped the kernel has closed its files, so the request that follows does not
  // race with its death.
  waitpid(child, &status, 0);
  EXPECT_EQ(mine.Request(2000), 0u);
}

// The directories and the FIFO are made by hand, in the role of the event's owner; EventSemaphore
// only opens what is there.
TEST_F(SemaphoreTest, EventPostsWriteOneByteEach) {
  ASSERT_EQ(mkdir(dir_.At("sem").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.At("sem/SEM32").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.At("sem/SEM32/WEASEL").c_str(), 0700), 0);
  std::string fifo = dir_.At("sem/SEM32/WEASEL/FORWARDMAIL");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  EventSemaphore no_reader;
  EXPECT_EQ(no_reader.Open("\\SEM32\\WEASEL\\FORWARDMAIL"), kSemaphoreNotFound);  // owner not running

  // The reader has to come first, since Open fails without one. O_NONBLOCK keeps this open from
  // waiting for a writer.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EventSemaphore e;
  ASSERT_EQ(e.Open("\\SEM32\\Weasel\\ForwardMail"), 0u);
  EXPECT_EQ(e.Post(), 0u);
  EXPECT_EQ(e.Post(), 0u);
  char bytes[8];
  EXPECT_EQ(read(reader, bytes, sizeof(bytes)), 2);
  // The result is -1 and not 0 because e still has the writing end open; 0 would mean end of file.
  EXPECT_EQ(read(reader, bytes, sizeof(bytes)), -1);  // nothing more: one byte per post

  // The owner goes away after the open: the post fails quietly, without
  // SIGPIPE ending the process.
  close(reader);
  EXPECT_NE(e.Post(), 0u);
  // A SIGPIPE that was merely blocked during the post and left pending would strike later, when it
  // is unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_EQ(e.Close(), 0u);
}

TEST_F(SemaphoreTest, EventOpenFailsWithoutAFifo) {
  EventSemaphore e;
  EXPECT_EQ(e.Open("\\SEM32\\WEASEL\\FORWARDMAIL"), kSemaphoreNotFound);  // nothing there
  dir_.Write("sem/SEM32/PLAIN", "");
  EXPECT_EQ(e.Open("\\SEM32\\PLAIN"), kSemaphoreNotFound);  // a regular file is no event semaphore
  EXPECT_EQ(dir_.Read("sem/SEM32/PLAIN"), "");
  // The failed opens left the object without a handle, and Post reports that.
  EXPECT_EQ(e.Post(), kInvalidHandle);
}

TEST_F(SemaphoreTest, EventPostToAFullFifoCountsAsPosted) {
  ASSERT_EQ(mkdir(dir_.At("sem").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.At("sem/SEM32").c_str(), 0700), 0);
  std::string fifo = dir_.At("sem/SEM32/FULL");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  char block[4096] = {};
  // On Linux a non-blocking pipe write of up to 4096 bytes is done whole or not at all, so this
  // loop can stop with some room left. The loop of single bytes below uses up the rest.
  while (write(filler, block, sizeof(block)) > 0) {
  }
  while (write(filler, block, 1) > 0) {
  }
  EventSemaphore e;
  ASSERT_EQ(e.Open("\\SEM32\\FULL"), 0u);
  // No byte fits any more, but the reader already has unread bytes to wake it, so the post counts
  // as done.
  EXPECT_EQ(e.Post(), 0u);
  close(filler);
  close(reader);
}

// The default directories, used when POSTVANE_SEMDIR is unset.
TEST_F(SemaphoreTest, DefaultDirectoryMustBeTheUsersOwn) {
  env_.Unset("POSTVANE_SEMDIR");
  env_.Set("XDG_RUNTIME_DIR", dir_.At("run"));
  dir_.MakeDirectory("run");
  {
    MutexSemaphore m;
    EXPECT_EQ(m.Open("\\SEM32\\T\\A"), kSemaphoreNotFound);  // no directory yet
  }
  {
    MutexSemaphore m;  // made when missing, 0700
    ASSERT_EQ(m.Create("\\SEM32\\T\\A"), 0u);
    struct stat st;
    ASSERT_EQ(stat(dir_.At("run/postvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Only the mode changes; the semaphore file made above is still there, so the refusal comes from
  // the directory.
  ASSERT_EQ(chmod(dir_.At("run/postvane").c_str(), 0777), 0);
  {
    MutexSemaphore m;
    EXPECT_EQ(m.Open("\\SEM32\\T\\A"), kAccessDenied);  // others may write there
    EXPECT_EQ(m.Create("\\SEM32\\T\\B"), kAccessDenied);
  }
  ASSERT_EQ(chmod(dir_.At("run/postvane").c_str(), 0700), 0);
  // Giving a directory to another user takes root, so other users skip this step.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.At("run/postvane").c_str(), 65534, 65534), 0);
    MutexSemaphore m;
    EXPECT_EQ(m.Open("\\SEM32\\T\\A"), kAccessDenied);  // somebody else's
    ASSERT_EQ(chown(dir_.At("run/postvane").c_str(), 0, 0), 0);
  }
  {
    // A link to a directory is refused too.
    dir_.MakeDirectory("elsewhere");
    // With mode 0700 the target itself would pass, which leaves the link as the reason for the
    // refusal.
    ASSERT_EQ(chmod(dir_.At("elsewhere").c_str(), 0700), 0);
    env_.Set("XDG_RUNTIME_DIR", dir_.At("run2"));
    dir_.MakeDirectory("run2");
    ASSERT_EQ(symlink(dir_.At("elsewhere").c_str(), dir_.At("run2/postvane").c_str()), 0);
    MutexSemaphore m;
    EXPECT_EQ(m.Create("\\SEM32\\T\\C"), kAccessDenied);
  }
}

// A directory named by POSTVANE_SEMDIR is accepted with mode 0777, which gets the default
// directory refused in the test above.
TEST_F(SemaphoreTest, TrustedDirectoryIsUsedAsGiven) {
  dir_.MakeDirectory("open");
  ASSERT_EQ(chmod(dir_.At("open").c_str(), 0777), 0);
  env_.Set("POSTVANE_SEMDIR", dir_.At("open"));
  MutexSemaphore m;
  EXPECT_EQ(m.Create("\\SEM32\\T\\A"), 0u);
}

}  // namespace
}  // namespace pv::os
