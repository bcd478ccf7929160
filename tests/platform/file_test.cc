/*
 * Exercises opening, reading, writing and locking of files against a real temporary directory. The
 * early tests pin down error numbers, name lookup that ignores letter case, creation modes and the
 * treatment of symbolic links. The later ones check sharing: an access mode combined with a deny
 * mode decides whether a second opening succeeds, first within one process, then against a forked
 * child that holds the file. The last tests cover waiting for a lock, including a name that comes
 * to mean another file during the wait.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/os.h"
#include "reliability/fault_support.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

// Short names for the tables below; the mode given to Open is one access value combined with one
// sharing value, as in kW | kDW.
constexpr uint32_t kR = kAccessReadOnly;
constexpr uint32_t kW = kAccessWriteOnly;
constexpr uint32_t kRW = kAccessReadWrite;
constexpr uint32_t kDN = kShareDenyNone;
constexpr uint32_t kDW = kShareDenyWrite;
constexpr uint32_t kDRW = kShareDenyReadWrite;

// Reads from the current position in pieces of up to 256 bytes until a read yields none. A failing
// read ends the loop too, so the caller gets the bytes before it and must look at the File for the
// error.
std::string ReadAll(File& file) {
  std::string out;
  char buffer[256];
  size_t got = 0;
  while (file.Read(buffer, sizeof(buffer), &got) == 0 && got > 0) out.append(buffer, got);
  return out;
}

class FileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FileTest, OpenErrorNumbers) {
  dir_.Write("there.txt", "x");
  dir_.MakeDirectory("sub");
  // File names on Linux are commonly limited to 255 bytes, so 300 letters are too many whatever
  // the directory holds.
  std::string long_name(300, 'n');
  struct Case {
    const char* what;
    std::string path;
    uint32_t mode;
    OpenAction action;
    ErrorCode expected;
  } cases[] = {
      {"missing file, open existing", dir_.At("missing.txt"), kR | kDN, OpenAction::kOpenExisting, kOpenFailed},
      {"missing directory, open existing", dir_.At("nodir/x.txt"), kR | kDN, OpenAction::kOpenExisting,
       kPathNotFound},
      {"file as directory", dir_.At("there.txt/x"), kR | kDN, OpenAction::kOpenExisting, kPathNotFound},
      {"existing file, create new", dir_.At("there.txt"), kRW | kDRW, OpenAction::kCreateNew, kOpenFailed},
      {"same file in other case, create new", dir_.At("THERE.TXT"), kRW | kDRW, OpenAction::kCreateNew,
       kOpenFailed},
      {"missing directory, create new", dir_.At("nodir/x.txt"), kRW | kDRW, OpenAction::kCreateNew,
       kPathNotFound},
      {"missing directory, open or create", dir_.At("nodir/x.txt"), kW | kDN, OpenAction::kOpenOrCreate,
       kPathNotFound},
      {"directory, read", dir_.At("sub"), kR | kDN, OpenAction::kOpenExisting, kAccessDenied},
      {"directory, write", dir_.At("sub"), kW | kDN, OpenAction::kOpenExisting, kAccessDenied},
      {"name too long", dir_.At(long_name), kR | kDN, OpenAction::kOpenExisting, kFilenameTooLong},
      {"bad access mode", dir_.At("there.txt"), 3 | kDN, OpenAction::kOpenExisting, kInvalidParameter},
  };
  for (const Case& c : cases) {
    File f;
    EXPECT_EQ(f.Open(c.path, c.mode, c.action), c.expected) << c.what;
    EXPECT_FALSE(f.IsOpen()) << c.what;
    EXPECT_EQ(f.TakeError(), c.expected) << c.what << ": a failed open is the pending error";
  }
}

TEST_F(FileTest, NameOperationErrorNumbers) {
  dir_.Write("there.txt", "x");
  dir_.MakeDirectory("sub");
  // Deleting a missing file gives kFileNotFound, where opening one gives kOpenFailed. A missing
  // directory on the way is kPathNotFound for both.
  EXPECT_EQ(DeleteFile(dir_.At("missing.txt")), kFileNotFound);
  EXPECT_EQ(DeleteFile(dir_.At("nodir/missing.txt")), kPathNotFound);
  EXPECT_EQ(DeleteFile(dir_.At("sub")), kAccessDenied);
  EXPECT_EQ(DeleteFile(dir_.At("THERE.txt")), kNoError);  // found ignoring case
  EXPECT_FALSE(dir_.Exists("there.txt"));

  // A name that is already taken is reported as kAccessDenied, in line with EEXIST becoming 5 in
  // FromErrno.
  EXPECT_EQ(CreateDirectory(dir_.At("sub")), kAccessDenied);
  EXPECT_EQ(CreateDirectory(dir_.At("SUB")), kAccessDenied);  // exists in another case
  EXPECT_EQ(CreateDirectory(dir_.At("nodir/new")), kPathNotFound);
  // The existing part "Sub" is matched to "sub" without regard to case, while the new last
  // component keeps its spelling.
  EXPECT_EQ(CreateDirectory(dir_.At("Sub/New")), kNoError);
  EXPECT_TRUE(dir_.Exists("sub/New"));

  EXPECT_EQ(SyncDirectory(dir_.At("sub")), kNoError);
  EXPECT_EQ(SyncDirectory(dir_.At("nodir")), kPathNotFound);
}

TEST_F(FileTest, OpenActions) {
  dir_.Write("old.txt", "old contents");
  {
    File f;  // open-or-create keeps what is there
    ASSERT_EQ(f.Open(dir_.At("old.txt"), kRW | kDN, OpenAction::kOpenOrCreate), 0u);
    EXPECT_EQ(ReadAll(f), "old contents");
  }
  {
    File f;  // replace-or-create empties it
    // The other spelling must find the existing file; otherwise a second file "OLD.TXT" would
    // appear and "old.txt" would keep its contents.
    ASSERT_EQ(f.Open(dir_.At("OLD.TXT"), kW | kDW, OpenAction::kReplaceOrCreate), 0u);
    ASSERT_EQ(f.Write("new"), 0u);
  }
  EXPECT_EQ(dir_.Read("old.txt"), "new");
  EXPECT_FALSE(dir_.Exists("OLD.TXT"));
  {
    File f;  // a new name is created as given in the resolved directory
    dir_.MakeDirectory("box");
    ASSERT_EQ(f.Open(dir_.At("BOX/Fresh.Msg"), kW | kDN, OpenAction::kOpenOrCreate), 0u);
    ASSERT_EQ(f.Write("m"), 0u);
  }
  EXPECT_EQ(dir_.Read("box/Fresh.Msg"), "m");
  {
    File f;
    ASSERT_EQ(f.Open(dir_.At("made.txt"), kRW | kDRW, OpenAction::kCreateNew), 0u);
    // Starts at a value that cannot be right, so a Size that succeeds without storing anything is
    // noticed.
    uint64_t size = 99;
    EXPECT_EQ(f.Size(&size), 0u);
    EXPECT_EQ(size, 0u);
  }
}

// The lock has to come before the truncation. If the open itself emptied the file, as O_TRUNC
// does, the second opening would be refused but the holder's data would already be gone.
TEST_F(FileTest, ReplaceTruncatesOnlyOnceItHoldsTheFile) {
  dir_.Write("box", "precious");
  File holder;
  ASSERT_EQ(holder.Open(dir_.At("box"), kW | kDW, OpenAction::kOpenExisting), 0u);
  File other;
  EXPECT_EQ(other.Open(dir_.At("box"), kW | kDN, OpenAction::kReplaceOrCreate), kSharingViolation);
  EXPECT_EQ(dir_.Read("box"), "precious");
}

TEST_F(FileTest, CreateModes) {
  // With this umask a shared file gets 0666 less 022, which is 0644, and a private one 0600. The
  // umask belongs to the whole process, so it is put back once the files are made.
  mode_t old = umask(022);
  File shared, secret;
  ASSERT_EQ(shared.Open(dir_.At("shared"), kRW | kDN, OpenAction::kCreateNew, CreateMode::kShared), 0u);
  ASSERT_EQ(secret.Open(dir_.At("secret"), kRW | kDN, OpenAction::kCreateNew, CreateMode::kPrivate), 0u);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir_.At("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir_.At("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Exact bits are had whatever the umask takes away, and only by what the
// call made: a file that already exists keeps its own.
TEST_F(FileTest, ExactModesIgnoreTheUmask) {
  struct stat st;
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    // The tag is the mask in decimal, "63" for 077 and "0" for 0, and keeps the names of the two
    // rounds apart.
    const std::string tag = std::to_string(mask);
    mode_t old = umask(mask);
    File made, existing;
    // Under umask 077 an ordinary creation would cut 0640 down to 0600, so the exact bits cannot
    // come from the mode passed to open() alone.
    ASSERT_EQ(made.Open(dir_.At("made" + tag), kRW | kDN, OpenAction::kCreateNew, CreateMode::Exactly(0640)), 0u);
    // Opens the file just made, so the 0666 asked for here must have no effect; the check below
    // still finds 0640.
    ASSERT_EQ(existing.Open(dir_.At("made" + tag), kRW | kDN, OpenAction::kOpenOrCreate, CreateMode::Exactly(0666)), 0u);
    EXPECT_EQ(CreateDirectory(dir_.At("box" + tag), CreateMode::Exactly(0640)), 0u);
    EXPECT_EQ(CreateDirectory(dir_.At("own" + tag), CreateMode::kPrivate), 0u);
    umask(old);
    ASSERT_EQ(stat(dir_.At("made" + tag).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << tag;
    ASSERT_EQ(stat(dir_.At("box" + tag).c_str(), &st), 0);
    // A directory gains the execute bit wherever reading is granted: 0640 gives owner and group
    // read, so 0110 is added and the result is 0750. In the same way a private directory gets 0700
    // and not 0600.
    EXPECT_EQ(st.st_mode & 0777, 0750u) << tag;
    ASSERT_EQ(stat(dir_.At("own" + tag).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << tag;
  }
}

TEST_F(FileTest, ReadWriteSeekSizeTruncate) {
  File f;
  ASSERT_EQ(f.Open(dir_.At("data"), kRW | kDRW, OpenAction::kCreateNew), 0u);
  ASSERT_EQ(f.Write("hello world"), 0u);
  uint64_t size = 0, end = 0;
  EXPECT_EQ(f.Size(&size), 0u);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(f.Seek(6), 0u);
  EXPECT_EQ(ReadAll(f), "world");
  // Cuts the 11 bytes to "hello". SeekToEnd then reports 5 and puts the position there, so the "!"
  // lands directly after the "o".
  EXPECT_EQ(f.Truncate(5), 0u);
  EXPECT_EQ(f.SeekToEnd(&end), 0u);
  EXPECT_EQ(end, 5u);
  EXPECT_EQ(f.Write("!"), 0u);
  EXPECT_EQ(f.Seek(0), 0u);
  EXPECT_EQ(ReadAll(f), "hello!");
  EXPECT_EQ(f.Sync(), 0u);
  EXPECT_EQ(f.Close(), 0u);
  EXPECT_EQ(f.TakeError(), 0u);
}

TEST_F(FileTest, PendingErrorKeepsTheLatestFailureUntilTaken) {
  File f;
  // /dev/full can be opened for writing, but every write to it fails with ENOSPC, which gives a
  // full disk without filling one.
  ASSERT_EQ(f.Open("/dev/full", kW | kDN, OpenAction::kOpenExisting), 0u);
  EXPECT_EQ(f.Write("abc"), kDiskFull);  // ENOSPC: nothing stored
  EXPECT_EQ(f.Seek(0), 0u);              // a success does not clear it
  EXPECT_EQ(f.PendingError(), kDiskFull);
  EXPECT_EQ(f.Close(), 0u);
  size_t got = 0;
  char byte;
  EXPECT_EQ(f.Read(&byte, 1, &got), kInvalidHandle);  // a later failure replaces it
  EXPECT_EQ(f.TakeError(), kInvalidHandle);
  EXPECT_EQ(f.TakeError(), 0u);  // taken: cleared
}

TEST_F(FileTest, WritesNeverFollowASymbolicLink) {
  dir_.Write("target", "keep");
  ASSERT_EQ(symlink(dir_.At("target").c_str(), dir_.At("link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.At("nowhere").c_str(), dir_.At("dangling").c_str()), 0);
  for (OpenAction action : {OpenAction::kOpenExisting, OpenAction::kOpenOrCreate, OpenAction::kReplaceOrCreate}) {
    File f;
    // Refused for each action, even where the target is a good file. Following the dangling link
    // with a creating action would make "nowhere", which the check after the loop rules out.
    EXPECT_EQ(f.Open(dir_.At("link"), kW | kDW, action), kAccessDenied);
    EXPECT_EQ(f.Open(dir_.At("dangling"), kW | kDN, action), kAccessDenied);
  }
  EXPECT_EQ(dir_.Read("target"), "keep");
  EXPECT_FALSE(dir_.Exists("nowhere"));

  File reader;  // reading through a link works, but it is not a regular file
  ASSERT_EQ(reader.Open(dir_.At("link"), kR | kDN, OpenAction::kOpenExisting), 0u);
  EXPECT_EQ(ReadAll(reader), "keep");
  EXPECT_FALSE(reader.IsRegular());

  // The same file opened by its own name is regular, so the answer depends on how the file was
  // reached and not only on what was opened.
  File plain;
  ASSERT_EQ(plain.Open(dir_.At("target"), kR | kDN, OpenAction::kOpenExisting), 0u);
  EXPECT_TRUE(plain.IsRegular());
  File device;
  ASSERT_EQ(device.Open("/dev/null", kR | kDN, OpenAction::kOpenExisting), 0u);
  EXPECT_FALSE(device.IsRegular());
}

// Passes one open file through move construction and then move assignment. The source of a move
// must give up the handle, or its destructor could close a descriptor that the new owner still
// uses.
TEST_F(FileTest, MovedFileKeepsTheHandle) {
  dir_.Write("a", "bytes");
  File first;
  ASSERT_EQ(first.Open(dir_.At("a"), kR | kDW, OpenAction::kOpenExisting), 0u);
  File second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  ASSERT_TRUE(second.IsOpen());
  File third;
  third = std::move(second);
  EXPECT_EQ(ReadAll(third), "bytes");
  File writer;  // the lock moved along
  EXPECT_EQ(writer.Open(dir_.At("a"), kW | kDW, OpenAction::kOpenExisting), kSharingViolation);
}

// Puts a pipe in place of descriptor 0 for the length of the test. Five bytes fit in the pipe's
// buffer, so the write does not wait for a reader, and closing the write end lets ReadAll see the
// end of input.
TEST_F(FileTest, StandardInputIsReadButNotClosed) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
  ASSERT_EQ(write(pipe_fds[1], "input", 5), 5);
  close(pipe_fds[1]);
  close(pipe_fds[0]);
  std::string got;
  bool still_open;
  {
    File in;
    EXPECT_EQ(in.OpenStandardInput(), 0u);
    got = ReadAll(in);
    EXPECT_EQ(in.Close(), 0u);
    // Asked after Close but before the real standard input is put back, since dup2 would make
    // descriptor 0 valid again and hide a wrong close.
    still_open = fcntl(0, F_GETFD) >= 0;
  }
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(got, "input");
  EXPECT_TRUE(still_open);
}

// Needs both a regular file and an execute bit: on a directory that bit means permission to
// search, so "dir" does not count.
TEST_F(FileTest, IsExecutableFile) {
  dir_.Write("tool", "#!/bin/sh\n");
  dir_.Write("text", "x");
  dir_.MakeDirectory("dir");
  ASSERT_EQ(chmod(dir_.At("tool").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.At("text").c_str(), 0644), 0);
  EXPECT_TRUE(IsExecutableFile(dir_.At("tool")));
  EXPECT_TRUE(IsExecutableFile(dir_.At("TOOL")));
  EXPECT_FALSE(IsExecutableFile(dir_.At("text")));
  EXPECT_FALSE(IsExecutableFile(dir_.At("dir")));
  EXPECT_FALSE(IsExecutableFile(dir_.At("missing")));
}

// ---------------------------------------------------------------- sharing

TEST_F(FileTest, IsSymbolicLink) {
  dir_.Write("box/file", "x");
  ASSERT_EQ(symlink(dir_.At("box").c_str(), dir_.At("linked").c_str()), 0);
  ASSERT_EQ(symlink(dir_.At("nowhere").c_str(), dir_.At("dangling").c_str()), 0);
  EXPECT_TRUE(IsSymbolicLink(dir_.At("linked")));
  // With the slash, lstat() would report the directory behind the link, so the slash must not
  // decide the answer.
  EXPECT_TRUE(IsSymbolicLink(dir_.At("linked/")));
  EXPECT_TRUE(IsSymbolicLink(dir_.At("LINKED")));  // resolved without regard to case
  EXPECT_TRUE(IsSymbolicLink(dir_.At("dangling")));
  EXPECT_FALSE(IsSymbolicLink(dir_.At("box")));
  EXPECT_FALSE(IsSymbolicLink(dir_.At("box/")));
  EXPECT_FALSE(IsSymbolicLink(dir_.At("linked/file")));  // only the last component counts
  EXPECT_FALSE(IsSymbolicLink(dir_.At("missing")));
}

// An opening is refused when either side denies what the other does. For example, kW | kDW
// followed by kR | kDW fails because the second denies the writing the first is doing, while kR |
// kDW twice succeeds because neither writes. Traditional fcntl locks would not conflict inside one
// process, so these cases need locks that belong to the single opening.
TEST_F(FileTest, SharingModesWithinOneProcess) {
  dir_.Write("f", "x");
  struct Case {
    uint32_t first;
    uint32_t second;
    ErrorCode expected;
  } cases[] = {
      {kW | kDW, kW | kDN, kSharingViolation},   // a mailbox writer holds it
      {kW | kDW, kW | kDW, kSharingViolation},
      {kW | kDW, kR | kDW, kSharingViolation},
      {kW | kDW, kR | kDN, kNoError},            // plain readers are never kept out
      {kW | kDN, kW | kDN, kNoError},            // two log writers
      {kW | kDN, kW | kDW, kSharingViolation},   // a freshly created mailbox is in use
      {kR | kDW, kW | kDW, kSharingViolation},
      {kR | kDW, kR | kDW, kNoError},
      {kRW | kDRW, kR | kDW, kSharingViolation},
      {kR | kDRW, kW | kDN, kSharingViolation},
      {kR | kDN, kW | kDW, kNoError},
  };
  for (const Case& c : cases) {
    File first, second;
    ASSERT_EQ(first.Open(dir_.At("f"), c.first, OpenAction::kOpenExisting), 0u);
    EXPECT_EQ(second.Open(dir_.At("f"), c.second, OpenAction::kOpenExisting), c.expected)
        << std::hex << c.first << " then " << c.second;
    EXPECT_FALSE(second.IsOpen() && c.expected != 0);
    first.Close();
    second.Close();
    // With both closed, the second mode must succeed alone. This shows that Close lets the lock go
    // and that an earlier refusal came from the first opening.
    EXPECT_EQ(second.Open(dir_.At("f"), c.second, OpenAction::kOpenExisting), 0u) << "after the close";
  }
}

// A child process that opens a file and holds it until told to close.
class Holder {
 public:
  // Forks a child that opens the file and reports 'y' or 'n' through the ready pipe, then blocks
  // on the go pipe. The constructor returns only after reading that report, so a caller that sees
  // opened() true knows the file is already held.
  Holder(const std::string& path, uint32_t mode) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child's copy of the write end must be closed, or its read below would never see the
      // end of the pipe when the parent closes its own.
      close(go[1]);
      File f;
      char result = f.Open(path, mode, OpenAction::kOpenExisting) == 0 ? 'y' : 'n';
      if (write(ready[1], &result, 1) != 1) _exit(2);
      char byte;
      // No byte is ever sent: the parent's close makes read return 0, which is the signal to go
      // on. Only a negative result is a failure.
      if (read(go[0], &byte, 1) < 0) _exit(2);
      f.Close();
      // _exit skips the exit handlers and the flushing of output buffers copied from the test
      // process, which would otherwise run or print twice.
      _exit(0);
    }
    // Closing the parent's write end lets the read below return 0 if the child dies before
    // reporting; result then stays 0 and opened() is false.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char result = 0;
    EXPECT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    opened_ = result == 'y';
  }
  bool opened() const { return opened_; }
  // Lets the child close the file and waits for it to end.
  void Finish() {
    // Makes a second call do nothing, as the destructor calls Finish again after a test has
    // already done so. It also covers a fork that failed.
    if (pid_ <= 0) return;
    close(go_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  ~Holder() { Finish(); }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  bool opened_ = false;
};

TEST_F(FileTest, SharingModesBetweenProcesses) {
  dir_.Write("mailbox", "x");
  std::string path = dir_.At("mailbox");
  Holder child(path, kW | kDW);
  ASSERT_TRUE(child.opened());

  File writer, reader, locked_reader;
  // The child writes and denies writing, so another writer is refused whatever it denies itself. A
  // reader that denies writing is refused as well, but one that denies nothing gets in.
  EXPECT_EQ(writer.Open(path, kW | kDN, OpenAction::kOpenExisting), kSharingViolation);
  EXPECT_EQ(writer.Open(path, kW | kDW, OpenAction::kOpenExisting), kSharingViolation);
  EXPECT_EQ(locked_reader.Open(path, kR | kDW, OpenAction::kOpenExisting), kSharingViolation);
  EXPECT_EQ(reader.Open(path, kR | kDN, OpenAction::kOpenExisting), 0u);

  child.Finish();
  EXPECT_EQ(writer.Open(path, kW | kDW, OpenAction::kOpenExisting), 0u);
}

// A lock needs a descriptor opened both ways; without the right to open it so,
// the file still opens as asked, with the weaker lock that is possible.
TEST_F(FileTest, OpensWithoutTheRightToReadAndWrite) {
  if (geteuid() != 0) PV_FAULT_UNAVAILABLE("needs root to act as another user");
  // Gives other accounts search permission only, so they can reach a file here by its name but
  // cannot list the directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  dir_.Write("write-only", "");
  dir_.Write("read-only", "r");
  // As "others", the child account may only write this file and only read the next one, so neither
  // can be opened both ways.
  ASSERT_EQ(chmod(dir_.At("write-only").c_str(), 0622), 0);
  ASSERT_EQ(chmod(dir_.At("read-only").c_str(), 0644), 0);
  std::string write_only = dir_.At("write-only"), read_only = dir_.At("read-only");
  // The account is changed in a child because the change cannot be undone there. Exit codes 10 to
  // 15 tell the parent which step failed.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and may not change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    File log, reader;
    if (log.Open(write_only, kW | kDN, OpenAction::kOpenExisting) != 0) _exit(11);
    if (log.Write("entry") != 0) _exit(12);
    // An exclusive fcntl lock needs a descriptor open for writing, which this account cannot have
    // here. The open still succeeds, with a shared lock instead.
    if (reader.Open(read_only, kR | kDRW, OpenAction::kOpenExisting) != 0) _exit(13);
    File writer;  // the log took no lock
    // The log is still open, and kW | kDN followed by kW | kDW is normally a sharing violation, so
    // success here shows that no lock stands in the way.
    if (writer.Open(write_only, kW | kDW, OpenAction::kOpenExisting) != 0) _exit(14);
    // The reader holds a shared lock in place of the exclusive one.
    int probe = open(read_only.c_str(), O_RDONLY);
    // Zeroed because the F_OFD commands require l_pid to be 0; a length of 0 covers the file to
    // its end.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Asks whether an exclusive lock could be placed without placing it. The kernel overwrites fl
    // with the lock in the way, so F_RDLCK means a shared lock is held, and F_UNLCK would mean
    // none.
    if (probe < 0 || fcntl(probe, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_RDLCK) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir_.Read("write-only"), "entry");
}

// Two writers that deny nothing can share a file across processes, but their presence still keeps
// out a third that wants to be the only writer.
TEST_F(FileTest, SharedWritersBetweenProcesses) {
  dir_.Write("log", "");
  std::string path = dir_.At("log");
  Holder child(path, kW | kDN);
  ASSERT_TRUE(child.opened());
  File writer;
  EXPECT_EQ(writer.Open(path, kW | kDN, OpenAction::kOpenExisting), 0u);
  File exclusive;
  EXPECT_EQ(exclusive.Open(path, kW | kDW, OpenAction::kOpenExisting), kSharingViolation);
}

// A lock held by another opening is waited for and taken once it is let go;
// a lock held for longer than the wait gives 32; a name replaced during the
// wait leads to the new file, not the one that was waited on.
TEST_F(FileTest, OpenWaitingForALockThatIsLetGo) {
  dir_.Write("box", "old!");
  const std::string path = dir_.At("box");
  File holder;
  ASSERT_EQ(holder.Open(path, kW | kDW, OpenAction::kOpenExisting), 0u);

  File timed_out;
  // The holder does not let go during this call, so the wait runs out and the result is the same
  // number an ordinary Open gives at once.
  EXPECT_EQ(timed_out.OpenWaiting(path, kW | kDW, OpenAction::kOpenExisting, CreateMode::kShared, 50),
            kSharingViolation);
  EXPECT_FALSE(timed_out.IsOpen());

  // The lock is let go from a second thread because OpenWaiting blocks this one. The much longer
  // limit below leaves ample room for the 100 ms delay.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Close();
  });
  File waiter;
  EXPECT_EQ(waiter.OpenWaiting(path, kW | kDW, OpenAction::kOpenExisting, CreateMode::kShared, 20000),
            0u);
  release.join();
  EXPECT_TRUE(waiter.IsOpen());
}

TEST_F(FileTest, OpenWaitingFollowsANameReplacedDuringTheWait) {
  dir_.Write("box", "old!");
  dir_.Write("box.new", "new!");
  const std::string path = dir_.At("box");
  File holder;
  ASSERT_EQ(holder.Open(path, kW | kDW, OpenAction::kOpenExisting), 0u);
  std::thread replace([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The holder's lock stays with the old file, which now has no name, while "box" means the new
    // one. The delay before it gives the waiter time to start waiting on the old file.
    ASSERT_EQ(rename(dir_.At("box.new").c_str(), path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.Close();
  });
  File waiter;
  EXPECT_EQ(waiter.OpenWaiting(path, kW | kDW, OpenAction::kOpenExisting, CreateMode::kShared, 20000),
            0u);
  replace.join();
  ASSERT_TRUE(waiter.IsOpen());
  // Overwrites only the first byte, turning "new!" into "New!". Had the waiter kept the file it
  // waited on, the byte would go into the nameless old one and "box" would still read "new!".
  EXPECT_EQ(waiter.Write("N"), 0u);
  waiter.Close();
  EXPECT_EQ(dir_.Read("box"), "New!");
}

}  // namespace
}  // namespace pv::os
