// Files that appear under their unique name only with all their bytes.
#include "delivery/whole_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "delivery/unique_file.h"
#include "support/fatal_of.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

class WholeFileTest : public ::testing::Test {
 protected:
  // The run id becomes part of the hidden file name, so a fixed one gives IsHidden() a known
  // prefix. The two must be changed together.
  WholeFileTest() { run_.run_id = "4242-0000ABCD"; }

  // The names that the next draws of run_.random would give.
  std::vector<std::string> PredictedNames(int count, const std::string& extension) const {
    // The copy keeps run_.random unmoved. The names come without the directory, to match what
    // Names() lists.
    Random copy = run_.random;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back(std::to_string(copy.Below(100000000)) + extension);
    }
    return names;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets two listings be compared directly. Hidden names
    // are listed too, so leftovers show up.
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool IsHidden(const std::string& name) { return name.rfind(".pv-4242-0000ABCD-", 0) == 0; }

  test::TempDir dir_;
  pv::Run run_;
};

TEST_F(WholeFileTest, AppearsWholeUnderTheFirstNameThatIsFreeInAnyLetterCase) {
  for (const std::string extension : {".MSG", ".FWD", ""}) {
    std::vector<std::string> names = PredictedNames(3, extension);
    // The first name is taken as it stands, the second in another letter
    // case (where it has letters).
    std::string variant = names[1];
    // ".MSG" turns into ".msg", which blocks the candidate although the exact name is free. With
    // an empty extension there are just digits, and the variant equals names[1].
    for (char& c : variant) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dir_.Write(names[0], "old 0");
    dir_.Write(variant, "old 1");

    WholeFile file(run_, dir_.path(), extension);
    ASSERT_TRUE(IsHidden(file.hidden_path().substr(dir_.path().size()))) << file.hidden_path();
    // No reader of a layout lists the hidden name, whatever its pattern.
    EXPECT_TRUE(file.hidden_path().ends_with(".tmp")) << file.hidden_path();
    ASSERT_EQ(file.file().Write("the whole message\r\n"), 0u);
    const std::string published = file.Publish("#29");

    // Two candidates are lost, so the third wins. This also shows that making the hidden file took
    // no number from run_.random; otherwise the published name would be a later one.
    const std::string& expected = names[2];
    EXPECT_EQ(published, dir_.At(expected)) << extension;
    EXPECT_EQ(dir_.Read(expected), "the whole message\r\n");
    EXPECT_EQ(dir_.Read(names[0]), "old 0");
    EXPECT_EQ(dir_.Read(variant), "old 1");
    for (const std::string& name : Names()) EXPECT_FALSE(IsHidden(name)) << name;
    // The next extension starts from an empty directory, so its predicted names meet no files from
    // this round.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
  }
}

// A run killed before it published leaves no file under a name a reader
// takes, whether it had written part of the bytes or all of them.
TEST_F(WholeFileTest, ARunKilledBeforePublishingLeavesOnlyTheHiddenName) {
  for (const bool all_written : {false, true}) {
    ASSERT_TRUE(test::DiesKilled([&] {
      WholeFile file(run_, dir_.path(), ".MSG");
      file.file().Write("From: a\r\n");
      if (all_written) file.file().Write("\r\nthe rest\r\n");
      // SIGKILL cannot be caught, so neither a destructor nor a signal handler can tidy up. The
      // hidden file stays, and the message must not be visible under a name ending in ".MSG".
      raise(SIGKILL);
    }));
    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(IsHidden(names[0])) << names[0];
    std::filesystem::remove(dir_.At(names[0]));
  }
}

TEST_F(WholeFileTest, AFatalErrorOnTheWayLeavesNothing) {
  struct Case {
    const char* what;
    bool fill_every_candidate;  // the fatal error comes from Publish itself
  } cases[] = {{"a write fails", false}, {"every name is taken", true}};
  for (const Case& c : cases) {
    std::vector<std::string> taken;
    // Occupying as many names as Publish may try makes it fail after the hidden file was written,
    // the latest point at which that file can be left behind.
    if (c.fill_every_candidate) taken = PredictedNames(kUniqueFileCandidates, ".MSG");
    for (const std::string& name : taken) dir_.Write(name, "old");
    const std::vector<std::string> before = Names();

    // The fatal error unwinds this function, and with it the WholeFile, before the directory is
    // listed again.
    FatalExit fatal = test::FatalOf([&] {
      WholeFile file(run_, dir_.path(), ".MSG");
      file.file().Write("part");
      if (!c.fill_every_candidate) FatalError("a write fails");
      file.Publish("#29");
    });
    EXPECT_EQ(fatal.log_text, c.fill_every_candidate
                                  ? "FATAL ERROR: Cannot create a unique file in " + dir_.path()
                                  : "FATAL ERROR: a write fails")
        << c.what;
    // Equality with the earlier listing covers both sides: the hidden file is gone, and the files
    // that held the names are still there.
    EXPECT_EQ(Names(), before) << c.what;
  }
}

TEST_F(WholeFileTest, AMissingDirectoryEndsTheRunBeforeAnyNameIsDrawn) {
  const std::string missing = dir_.At("no/such/");
  // An untouched copy, with no step ahead: the missing directory has to show when the hidden file
  // is created, before Publish would draw a first name.
  Random expected = run_.random;
  FatalExit fatal = test::FatalOf([&] { WholeFile file(run_, missing, ".MSG"); });
  EXPECT_EQ(fatal.log_text, "FATAL ERROR: Invalid path: " + missing);
  EXPECT_EQ(run_.random.Next(), expected.Next()) << "a number was drawn";
}

TEST_F(WholeFileTest, ATerminationSignalTakesTheHiddenFileAlong) {
  // The child reports through this pipe that its hidden file exists. Without it the signal could
  // arrive before there was anything to remove.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::InstallTrapHandler([](const os::TrapReport&) {});
    WholeFile file(run_, dir_.path(), ".MSG");
    file.file().Write("part");
    char byte = 1;
    // _exit ends the child at once, without returning into the test framework it shares with the
    // parent after fork.
    if (write(ready[1], &byte, 1) != 1) _exit(97);
    // The child stays here until the signal ends it, so the destructor of file does not run and
    // the removal has to come from the handling of the signal.
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // Makes sure that the file was there before the signal; an empty directory at the end would
  // prove nothing otherwise.
  ASSERT_EQ(Names().size(), 1u);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  // The child must still die of SIGTERM itself, so that its parent sees the signal and not an
  // ordinary exit status.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(WholeFileTest, APrivateFileIsTheOwnersOnly) {
  const mode_t saved = umask(022);
  for (const auto& [mode, permissions] : {std::pair{os::CreateMode::kShared, 0644u},
                                          std::pair{os::CreateMode::kPrivate, 0600u}}) {
    WholeFile file(run_, dir_.path(), "", mode);
    const std::string path = file.Publish("#26");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Read from the published path, so the check covers the mode after the change of name. Umask
    // 022 turns 0666 into 0644 and leaves 0600 as it is.
    EXPECT_EQ(st.st_mode & 0777, permissions);
    os::KeepOnTermination(path);
  }
  umask(saved);
}

}  // namespace
}  // namespace pv
