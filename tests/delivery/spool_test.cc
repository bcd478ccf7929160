// Spool deliveries called directly: the queue value 7, the path in the index
// line, and what a failing delivery reports and leaves behind.
#include "delivery/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/directory_names.h"
#include "support/fatal_of.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::TempDir;

// SetUp leaves an empty spool/ with the working copy beside it, not in it, so SpoolFiles() lists
// just what a delivery made there.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("spool");
    WriteWorkingCopy("Subject: s\r\n\r\nbody\r\n");
  }

  void WriteWorkingCopy(const std::string& bytes) { dir_.Write("wc", bytes); }
  std::string Spool() const { return dir_.At("spool/"); }
  void Deliver(SpoolLayout layout, const std::string& directory = "") {
    DeliverToSpool(run_, directory.empty() ? Spool() : directory, layout, dir_.At("wc"), "a@b", "c@d");
  }
  std::vector<std::string> SpoolFiles() const { return test::SortedNames(Spool()); }

  TempDir dir_;
  pv::Run run_;
};

TEST_F(SpoolTest, LayoutSevenIsAQueue) {
  run_.settings.dummytoucan = true;
  WriteWorkingCopy("x\n.y\n");
  // The cast pins the number itself: a test written with kQueue would still pass if the enumerator
  // got another value.
  Deliver(static_cast<SpoolLayout>(7));
  std::vector<std::string> files = SpoolFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".FWD");
  // The length 10 is given because the header holds zero bytes, at which a plain C string would
  // end: four bytes of "V000", then six more. Stuffing doubles the dot that starts the second
  // line, so ".y" arrives as "..y".
  EXPECT_EQ(dir_.Read("spool/" + files[0]), std::string("V000\0\0\0\0\0\1", 10) + "a@b(c@d)x\n..y\n");
}

TEST_F(SpoolTest, IndexLineNamesTheFileWhereItIs) {
  // The directory is written in another letter case than it exists in.
  Deliver(SpoolLayout::kSharedIndex, dir_.At("SPOOL/"));
  std::vector<std::string> files = SpoolFiles();
  // The message's name starts with a digit and sorts before "INDEX.LST", so files[0] is the
  // message and files[1] the index.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "INDEX.LST");
  EXPECT_EQ(dir_.Read("spool/INDEX.LST"), "a@b c@d " + Spool() + files[0] + "\r\n");
}

TEST_F(SpoolTest, MissingWorkingCopyLeavesNoMessageFile) {
  for (SpoolLayout layout : {SpoolLayout::kPlain, SpoolLayout::kOwnIndex, SpoolLayout::kQueue}) {
    FatalExit exit = test::FatalOf([&] {
      DeliverToSpool(run_, Spool(), layout, dir_.At("no-such-copy"), "a@b", "c@d");
    });
    // rfind with position 0 tests for a prefix; the error code after "Code=" is left open.
    EXPECT_EQ(exit.log_text.rfind("FATAL ERROR: File error at #28. Code=", 0), 0u) << exit.log_text;
    EXPECT_TRUE(SpoolFiles().empty());
  }
}

TEST_F(SpoolTest, MissingDirectoryIsAnInvalidPath) {
  FatalExit exit = test::FatalOf([&] { Deliver(SpoolLayout::kPlain, dir_.At("nowhere/")); });
  EXPECT_EQ(exit.log_text, "FATAL ERROR: Invalid path: " + dir_.At("nowhere/"));
}

// Files of this process cannot grow beyond `bytes` while it lives.
class FileSizeLimit {
 public:
  // Growing a file past the limit raises SIGXFSZ, whose default action kills the process. With the
  // signal ignored, the write fails with an error that the delivery can report.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Just the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = nullptr;
};

TEST_F(SpoolTest, AFailedWriteIsReportedAtItsPlaceAndUndone) {
  constexpr size_t kQueueStart = 18;  // "V000", six bytes, "a@b", "(c@d)"
  // 65534 letters and the newline make 65535 bytes. With the limit at kQueueStart + 65535 the file
  // is full right after that newline, and the stuffed ".z" is the first thing that does not fit.
  const std::string big = std::string(65534, 'x') + "\n.z";
  struct Case {
    SpoolLayout layout;
    bool stuffed;
    std::string copy;
    size_t limit;
    // The place tag expected in the message. The limit selects it: 12 bytes cut into the 18-byte
    // queue header (#28a), while kQueueStart + 4 lets the header through and stops in the copy
    // (#29).
    const char* where;
  } cases[] = {
      {SpoolLayout::kPlain, false, "0123456789", 4, "#29"},
      {SpoolLayout::kQueue, false, "0123456789", 12, "#28a"},
      {SpoolLayout::kQueue, false, "0123456789", kQueueStart + 4, "#29"},
      {SpoolLayout::kQueue, true, "abc", kQueueStart + 1, "#29b"},
      {SpoolLayout::kQueue, true, "a\n.b", kQueueStart + 2, "#29c"},
      {SpoolLayout::kQueue, true, big, kQueueStart + 65535, "#29d"},
      {SpoolLayout::kOwnIndex, false, "0123456789", 12, "#29"},  // the .IDX line fails
  };
  for (const Case& c : cases) {
    run_.settings.dummytoucan = c.stuffed;
    WriteWorkingCopy(c.copy);
    FatalExit exit;
    {
      // The limit holds for the whole process, so it is confined to this block: the working copy
      // is written before it, and the checks run after it is lifted.
      FileSizeLimit limit(c.limit);
      exit = test::FatalOf([&] { Deliver(c.layout); });
    }
    EXPECT_EQ(exit.log_text.rfind(std::string("FATAL ERROR: File error at ") + c.where + ". Code=", 0), 0u)
        << c.where << ": " << exit.log_text;
    EXPECT_TRUE(SpoolFiles().empty()) << c.where;
  }
}

TEST_F(SpoolTest, AnIndexLineThatCannotBeWrittenIsTakenBackOut) {
  const std::string earlier = std::string(200, 'i') + "\r\n";
  dir_.Write("spool/INDEX.LST", earlier);
  WriteWorkingCopy("0123456789");
  FatalExit exit;
  {
    // The index already has 202 bytes, so 207 leaves room for five bytes of the new line, while
    // the ten-byte message fits easily. What was appended must be cut off again for the index to
    // equal its earlier content.
    FileSizeLimit limit(earlier.size() + 5);
    exit = test::FatalOf([&] { Deliver(SpoolLayout::kSharedIndex); });
  }
  EXPECT_EQ(exit.log_text.rfind("FATAL ERROR: File error at #29. Code=", 0), 0u) << exit.log_text;
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"INDEX.LST"});  // the .MSG went too
  EXPECT_EQ(dir_.Read("spool/INDEX.LST"), earlier);
}

}  // namespace
}  // namespace pv
