// Appends to a single file that a writer killed part-way leaves for the next
// writer to cut back, and never a whole message cut.
#include "delivery/healing_append.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "delivery/delivery_file.h"
#include "delivery/single_file_mailbox.h"
#include "delivery/spool.h"
#include "support/fatal_of.h"
#include "support/killed_child.h"
#include "support/tail_records.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

constexpr std::string_view kOld = "From a\r\nold message\r\n";
constexpr std::string_view kFirst = "From b\r\nthe first new message\r\n";
constexpr std::string_view kSecond = "From c\r\nthe second new message\r\n";
constexpr std::string_view kBlankPair = "\r\n\r\n";

std::string Joined(std::initializer_list<std::string_view> messages) {
  std::string out;
  for (std::string_view m : messages) {
    if (!out.empty()) out += kBlankPair;
    out += m;
  }
  return out;
}

// Appends to a single-file mailbox the way its layouts do (POP3D here).
class HealingAppendTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("joe", kOld); }

  std::string Path() const { return dir_.At("joe"); }
  std::string Record() const { return dir_.At(".joe.pv-tail"); }

  MailboxEntry Take(uint64_t length, const std::string& path = "") {
    return MailboxEntry(OpenSingleFileEntry(run_, path.empty() ? Path() : path, "#13", {}, {}, length));
  }
  // One whole append, as the next writer makes it.
  void Append(std::string_view bytes, bool known_length = true) {
    MailboxEntry entry = Take(known_length ? bytes.size() : kUnknownLength);
    entry.Write(bytes);
    entry.Commit("#16");
  }

  // A writer that takes the file, writes `written` bytes of `bytes` and is
  // killed.
  void KilledWriter(std::string_view bytes, size_t written, bool known_length) {
    ASSERT_TRUE(test::DiesKilled([&] {
      MailboxEntry entry = Take(known_length ? bytes.size() : kUnknownLength);
      entry.Write(bytes.substr(0, written));
      raise(SIGKILL);
    }));
  }

  test::TempDir dir_;
  pv::Run run_;
};

TEST_F(HealingAppendTest, TheNextWriterCutsBackWhatAKilledWriterLeftUnfinished) {
  struct Case {
    const char* what;
    size_t written;
    bool known_length;
    bool kept;  // the killed writer's bytes stay: its message is whole
  } cases[] = {
      {"killed before its first message byte", 0, true, false},
      {"killed half-way, length known", kFirst.size() / 2, true, false},
      {"killed half-way, length not known", kFirst.size() / 2, false, false},
      {"killed after its last byte, length known", kFirst.size(), true, true},
      {"killed after its last byte but before its commit, length not known", kFirst.size(), false,
       false},
  };
  for (const Case& c : cases) {
    dir_.Write("joe", kOld);
    KilledWriter(kFirst, c.written, c.known_length);
    EXPECT_TRUE(std::filesystem::exists(Record())) << c.what;
    Append(kSecond);
    EXPECT_EQ(dir_.Read("joe"), c.kept ? Joined({kOld, kFirst, kSecond}) : Joined({kOld, kSecond}))
        << c.what;
    // Kept for the next append, saying that none is in progress.
    EXPECT_TRUE(test::IsIdleTailRecord(Record())) << c.what;
  }
}

// A committed append leaves its record in place, idle: one file, made by the
// first append and rewritten in place by every later one, never cuts.
TEST_F(HealingAppendTest, CommittedAppendsLeaveAnIdleRecordAndAreNeverCut) {
  Append(kFirst);
  ASSERT_TRUE(test::IsIdleTailRecord(Record()));
  uint64_t device = 0, inode = 0;
  {
    os::File record;
    ASSERT_EQ(record.Open(Record(), os::kAccessReadOnly, os::OpenAction::kOpenExisting), os::kNoError);
    ASSERT_EQ(record.Identity(&device, &inode), os::kNoError);
  }
  Append(kSecond, false);
  EXPECT_TRUE(test::IsIdleTailRecord(Record()));
  // Shrunk by a reader (a POP3 server that expunged) to between the sizes
  // of the last append: an idle record cuts nothing.
  std::filesystem::resize_file(Path(), kOld.size() + kFirst.size() + 3);
  const std::string shrunk = dir_.Read("joe");
  Append("");
  EXPECT_EQ(dir_.Read("joe"), Joined({shrunk, ""}));
  os::File record;
  ASSERT_EQ(record.Open(Record(), os::kAccessReadOnly, os::OpenAction::kOpenExisting), os::kNoError);
  uint64_t device_now = 0, inode_now = 0;
  ASSERT_EQ(record.Identity(&device_now, &inode_now), os::kNoError);
  EXPECT_EQ(inode_now, inode) << "the record was made anew, not rewritten in place";
}

// The record's bytes: the sizes before and after the append, the file's
// device and inode, each in twenty digits with leading zeros, as the writer
// of an append in progress leaves them and as a committed append leaves
// them idle.
TEST_F(HealingAppendTest, TheRecordHoldsFourFieldsOfTwentyDigits) {
  struct stat st = {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  auto record = [&](uint64_t before, uint64_t after) {
    char text[128];
    snprintf(text, sizeof text, "%020llu %020llu %020llu %020llu\n", static_cast<unsigned long long>(before),
             static_cast<unsigned long long>(after), static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    return std::string(text);
  };
  const uint64_t after = kOld.size() + kBlankPair.size() + kFirst.size();
  KilledWriter(kFirst, kFirst.size() / 2, true);
  EXPECT_EQ(dir_.Read(".joe.pv-tail"), record(kOld.size(), after));
  dir_.Write("joe", kOld);
  Append(kFirst);
  EXPECT_EQ(dir_.Read(".joe.pv-tail"), record(after, after));
}

// A file that a POP3 server has rewritten since the writer died is not the
// file the record speaks of.
TEST_F(HealingAppendTest, AFileChangedSinceTheDeathIsLeftAlone) {
  struct Case {
    const char* what;
    bool replace;  // a new file under the name; else the same file shrunk
  } cases[] = {{"replaced by a new file", true}, {"expunged in place", false}};
  for (const Case& c : cases) {
    dir_.Write("joe", kOld);
    KilledWriter(kFirst, kFirst.size() / 2, true);
    const std::string rewritten = c.replace ? Joined({kOld, "X\r\n", kFirst}) : std::string("From a\r\n");
    if (c.replace) {
      dir_.Write("joe.new", rewritten);
      std::filesystem::rename(dir_.At("joe.new"), Path());
    } else {
      std::filesystem::resize_file(Path(), rewritten.size());
    }
    Append(kSecond);
    EXPECT_EQ(dir_.Read("joe"), Joined({rewritten, kSecond})) << c.what;
  }
}

// A new file under the mailbox's name, of a size the record would take for
// a torn tail of the old one (between its sizes before and after, or larger
// than before when the size after is not known, as for MBOX): only the
// device and inode tell it is another file, which must not be cut.
TEST_F(HealingAppendTest, ANewFileOfATornSizeIsNotTheFileTheRecordSpeaksOf) {
  for (const bool known_length : {true, false}) {
    SCOPED_TRACE(known_length ? "size after known" : "size after not known");
    dir_.Write("joe", kOld);
    KilledWriter(kFirst, kFirst.size() / 2, known_length);
    ASSERT_TRUE(std::filesystem::exists(Record()));
    // Longer than the old mailbox, shorter than the killed append's end.
    const std::string rewritten = std::string(kOld) + "X-New: " + std::string(kBlankPair.size() + 4, 'n') + "\r\n";
    ASSERT_GT(rewritten.size(), kOld.size());
    ASSERT_LT(rewritten.size(), kOld.size() + kBlankPair.size() + kFirst.size());
    dir_.Write("joe.new", rewritten);
    std::filesystem::rename(dir_.At("joe.new"), Path());
    Append(kSecond);
    EXPECT_EQ(dir_.Read("joe"), Joined({rewritten, kSecond}));
  }
}

TEST_F(HealingAppendTest, AFatalErrorPartWayCutsBackAndLeavesTheRecordIdle) {
  FatalExit fatal = test::FatalOf([&] {
    MailboxEntry entry = Take(kFirst.size());
    entry.Write(kFirst.substr(0, 7));
    FatalError("stopped");
  });
  EXPECT_EQ(fatal.log_text, "FATAL ERROR: stopped");
  EXPECT_EQ(dir_.Read("joe"), kOld);
  EXPECT_TRUE(test::IsIdleTailRecord(Record()));
}

TEST_F(HealingAppendTest, TheRecordIsFoundWhateverLetterCaseTheFileIsNamedIn) {
  KilledWriter(kFirst, 5, true);
  {
    MailboxEntry entry = Take(kSecond.size(), dir_.At("JOE"));
    entry.Write(kSecond);
    entry.Commit("#16");
  }
  EXPECT_EQ(dir_.Read("joe"), Joined({kOld, kSecond}));
}

TEST_F(HealingAppendTest, ASweepHealsAFileWithoutAppending) {
  KilledWriter(kFirst, 9, true);
  os::File file;
  OpenDeliveryFile(run_, file, Path());
  bool cut = false;
  std::string ignored;
  EXPECT_EQ(HealTornTail(file, Path(), &cut, &ignored), os::kNoError);
  EXPECT_TRUE(cut);
  file.Close();
  EXPECT_EQ(dir_.Read("joe"), kOld);
  EXPECT_FALSE(std::filesystem::exists(Record()));

  OpenDeliveryFile(run_, file, Path());
  EXPECT_EQ(HealTornTail(file, Path(), &cut, &ignored), os::kNoError);
  EXPECT_FALSE(cut);
}

// The shared index of a spool: a line that a killed writer left half-written
// is gone before the next delivery's line goes in, and no line is written
// for a message file that is not in place.
TEST_F(HealingAppendTest, ASpoolIndexHealsAndNamesOnlyFilesInPlace) {
  dir_.MakeDirectory("spool");
  dir_.Write("wc", "Subject: s\r\n\r\nbody\r\n");
  const std::string index = dir_.At("spool/INDEX.LST");
  dir_.Write("spool/INDEX.LST", "a@b c@d /x/1.MSG\r\n");
  ASSERT_TRUE(test::DiesKilled([&] {
    os::File file;
    OpenDeliveryFile(run_, file, index);
    HealingAppend tail(file, index, "#29");
    OpenEntry entry(nullptr, std::move(file), index, OpenEntry::Undo::kCutBack, tail.size_before());
    entry.RecordTail(std::move(tail), 30, "#29");
    entry.Write("a@b c@d /x/");
    raise(SIGKILL);
  }));
  DeliverToSpool(run_, dir_.At("spool/"), SpoolLayout::kSharedIndex, dir_.At("wc"), "e@f", "g@h");
  const std::string lines = dir_.Read("spool/INDEX.LST");
  ASSERT_EQ(lines.rfind("a@b c@d /x/1.MSG\r\ne@f g@h " + dir_.At("spool/"), 0), 0u) << lines;
  const std::string named = lines.substr(lines.find("e@f g@h ") + 8);
  ASSERT_TRUE(named.ends_with(".MSG\r\n")) << lines;
  EXPECT_EQ(test::ReadFile(named.substr(0, named.size() - 2)), "Subject: s\r\n\r\nbody\r\n");
  EXPECT_TRUE(test::IsIdleTailRecord(dir_.At("spool/.INDEX.LST.pv-tail")));

  // Every name a message file could take is taken: no message, no line.
  Random draws = run_.random;
  for (int i = 0; i < 256; ++i) dir_.Write("spool/" + std::to_string(draws.Below(100000000)) + ".MSG", "");
  FatalExit fatal = test::FatalOf([&] {
    DeliverToSpool(run_, dir_.At("spool/"), SpoolLayout::kSharedIndex, dir_.At("wc"), "i@j", "k@l");
  });
  EXPECT_EQ(fatal.log_text, "FATAL ERROR: Cannot create a unique file in " + dir_.At("spool/"));
  EXPECT_EQ(dir_.Read("spool/INDEX.LST"), lines);
}

// A writer whose append is whole lets go of the file before it syncs it, so
// that the next writers append while it syncs. Meanwhile its record is not
// idle, but says it is alive: the writer that takes the file next never cuts
// that append (also not from a file a reader shrank to between its sizes),
// and the writer that let go never makes idle the record of a later append
// that replaced its own.
class LetGoTest : public HealingAppendTest {
 protected:
  // Forks a writer that appends kFirst, lets go of the file (as its commit
  // does first) and waits; Finish() lets it commit.
  void StartWriterThatLetsGo() {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      int status = 1;
      try {
        MailboxEntry entry = Take(kFirst.size());
        entry.Write(kFirst);
        if (entry.entry().LetGoOfFile("#16") && write(ready[1], "r", 1) == 1) {
          char c;
          if (read(go[0], &c, 1) == 1) {
            entry.Commit("#16");
            status = 0;
          }
        }
      } catch (...) {
      }
      _exit(status);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  // The writer commits: syncs and makes its record idle if it is its own.
  bool Finish() {
    if (write(go_, "g", 1) != 1) return false;
    close(go_);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t child_ = -1;
  int go_ = -1;
};

TEST_F(LetGoTest, ALiveWritersWholeAppendIsNeverCutEvenFromAFileShrunkBetweenItsSizes) {
  StartWriterThatLetsGo();
  ASSERT_FALSE(test::IsIdleTailRecord(Record()));
  // A reader (a POP3 server) shrinks the file to between the sizes before
  // and after that append, as if it had expunged a small message.
  std::filesystem::resize_file(Path(), kOld.size() + kBlankPair.size() + kFirst.size() - 3);
  const std::string shrunk = dir_.Read("joe");
  Append(kSecond);
  EXPECT_EQ(dir_.Read("joe"), Joined({shrunk, kSecond}));
  EXPECT_TRUE(Finish());
  EXPECT_TRUE(test::IsIdleTailRecord(Record()));
}

TEST_F(LetGoTest, AWriterThatLetGoLeavesALaterWritersRecordAsItIs) {
  StartWriterThatLetsGo();
  MailboxEntry later = Take(kSecond.size());
  later.Write(kSecond);
  const std::string record = dir_.Read(".joe.pv-tail");
  ASSERT_FALSE(test::IsIdleTailRecord(Record()));
  // The first writer syncs and finds the later writer's record in place of
  // its own: that record stays, for as long as the later append may be cut.
  EXPECT_TRUE(Finish());
  EXPECT_EQ(dir_.Read(".joe.pv-tail"), record);
  later.Commit("#16");
  EXPECT_TRUE(test::IsIdleTailRecord(Record()));
  EXPECT_EQ(dir_.Read("joe"), Joined({kOld, kFirst, kSecond}));
}

}  // namespace
}  // namespace pv
