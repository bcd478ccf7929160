// Appends to a single file that a writer killed part-way leaves for the next
// writer to cut back, and never a whole message cut.
#include "delivery/healing_append.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "delivery/delivery_file.h"
#include "delivery/spool.h"
#include "support/fatal_of.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

constexpr std::string_view kOld = "From a\r\nold message\r\n";
constexpr std::string_view kFirst = "\r\n\r\nFrom b\r\nthe first new message\r\n";
constexpr std::string_view kSecond = "\r\n\r\nFrom c\r\nthe second new message\r\n";

class HealingAppendTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("joe", kOld); }

  std::string Path() const { return dir_.At("joe"); }
  std::string Record() const { return dir_.At(".joe.pv-tail"); }

  // One whole append, as the next writer makes it.
  HealingAppend Take() {
    os::File file;
    const bool created = OpenDeliveryFile(run_, file, Path());
    return HealingAppend(std::move(file), Path(), created, "#13");
  }
  void Append(std::string_view bytes, bool known_length = true) {
    HealingAppend append = Take();
    append.Begin(known_length ? bytes.size() : kUnknownLength, "#13");
    append.file().Write(bytes);
    append.Commit("#16");
  }

  // A writer that takes the file, writes `written` bytes of `bytes` and is
  // killed.
  void KilledWriter(std::string_view bytes, size_t written, bool known_length) {
    ASSERT_TRUE(test::DiesKilled([&] {
      HealingAppend append = Take();
      append.Begin(known_length ? bytes.size() : kUnknownLength, "#13");
      append.file().Write(bytes.substr(0, written));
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
      {"killed before its first byte", 0, true, false},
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

    {
      HealingAppend next = Take();
      EXPECT_EQ(next.healed(), c.written != 0 && !c.kept) << c.what;
      EXPECT_EQ(next.size_before(), c.kept ? kOld.size() + kFirst.size() : kOld.size()) << c.what;
      next.Begin(kSecond.size(), "#13");
      next.file().Write(kSecond);
      next.Commit("#16");
    }
    const std::string expected = std::string(kOld) + (c.kept ? std::string(kFirst) : "") + std::string(kSecond);
    EXPECT_EQ(dir_.Read("joe"), expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Record())) << c.what;
  }
}

TEST_F(HealingAppendTest, CommittedAppendsLeaveNoRecordAndAreNeverCut) {
  Append(kFirst);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  Append(kSecond, false);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  HealingAppend next = Take();
  EXPECT_FALSE(next.healed());
  EXPECT_EQ(dir_.Read("joe"), std::string(kOld) + std::string(kFirst) + std::string(kSecond));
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
    const std::string rewritten = c.replace ? std::string(kOld) + "X\r\n" + std::string(kFirst)
                                            : std::string("From a\r\n");
    if (c.replace) {
      dir_.Write("joe.new", rewritten);
      std::filesystem::rename(dir_.At("joe.new"), Path());
    } else {
      std::filesystem::resize_file(Path(), rewritten.size());
    }
    Append(kSecond);
    EXPECT_EQ(dir_.Read("joe"), rewritten + std::string(kSecond)) << c.what;
  }
}

TEST_F(HealingAppendTest, AFatalErrorPartWayCutsBackAndRemovesTheRecord) {
  FatalExit fatal = test::FatalOf([&] {
    HealingAppend append = Take();
    append.Begin(kFirst.size(), "#13");
    append.file().Write(kFirst.substr(0, 7));
    FatalError("stopped");
  });
  EXPECT_EQ(fatal.log_text, "FATAL ERROR: stopped");
  EXPECT_EQ(dir_.Read("joe"), kOld);
  EXPECT_FALSE(std::filesystem::exists(Record()));
}

TEST_F(HealingAppendTest, TheRecordIsFoundWhateverLetterCaseTheFileIsNamedIn) {
  KilledWriter(kFirst, 5, true);
  os::File file;
  OpenDeliveryFile(run_, file, dir_.At("JOE"));
  HealingAppend next(std::move(file), dir_.At("JOE"), false, "#13");
  EXPECT_TRUE(next.healed());
  EXPECT_EQ(dir_.Read("joe"), kOld);
}

TEST_F(HealingAppendTest, ASweepHealsAFileWithoutAppending) {
  KilledWriter(kFirst, 9, true);
  os::File file;
  OpenDeliveryFile(run_, file, Path());
  bool cut = false;
  EXPECT_EQ(HealTornTail(file, Path(), &cut), os::kNoError);
  EXPECT_TRUE(cut);
  file.Close();
  EXPECT_EQ(dir_.Read("joe"), kOld);
  EXPECT_FALSE(std::filesystem::exists(Record()));

  OpenDeliveryFile(run_, file, Path());
  EXPECT_EQ(HealTornTail(file, Path(), &cut), os::kNoError);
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
    HealingAppend append(std::move(file), index, false, "#29");
    append.Begin(30, "#29");
    append.file().Write("a@b c@d /x/");
    raise(SIGKILL);
  }));
  DeliverToSpool(run_, dir_.At("spool/"), SpoolLayout::kSharedIndex, dir_.At("wc"), "e@f", "g@h");
  const std::string lines = dir_.Read("spool/INDEX.LST");
  ASSERT_EQ(lines.rfind("a@b c@d /x/1.MSG\r\ne@f g@h " + dir_.At("spool/"), 0), 0u) << lines;
  const std::string named = lines.substr(lines.find("e@f g@h ") + 8);
  ASSERT_TRUE(named.ends_with(".MSG\r\n")) << lines;
  EXPECT_EQ(test::ReadFile(named.substr(0, named.size() - 2)), "Subject: s\r\n\r\nbody\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.At("spool/.INDEX.LST.pv-tail")));

  // Every name a message file could take is taken: no message, no line.
  Random draws = run_.random;
  for (int i = 0; i < 256; ++i) dir_.Write("spool/" + std::to_string(draws.Below(100000000)) + ".MSG", "");
  FatalExit fatal = test::FatalOf([&] {
    DeliverToSpool(run_, dir_.At("spool/"), SpoolLayout::kSharedIndex, dir_.At("wc"), "i@j", "k@l");
  });
  EXPECT_EQ(fatal.log_text, "FATAL ERROR: Cannot create a unique file in " + dir_.At("spool/"));
  EXPECT_EQ(dir_.Read("spool/INDEX.LST"), lines);
}

}  // namespace
}  // namespace pv
