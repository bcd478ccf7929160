/*
 * Checks how files with random numeric names are created: that each is new, empty and rightly
 * named, that taken names are passed over unharmed, and that the search ends with a fatal error
 * when it cannot succeed. The tests foresee the names by drawing from a copy of the run's random
 * generator, then occupy some of them before the real call. This works as long as one candidate
 * costs one draw and the prediction is made before the call, which advances the generator. Fatal
 * errors arrive as a thrown FatalExit, whose text is compared.
 */
#include "delivery/unique_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

class UniqueFileTest : public ::testing::Test {
 protected:
  // The names that the next `count` draws of run_.random would produce.
  std::vector<std::string> PredictedNames(int count, const std::string& extension) const {
    // Drawing from a copy leaves run_.random where it was, so the call under test meets the same
    // numbers in the same order.
    Random copy = run_.random;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back(dir_.path() + std::to_string(copy.Below(100000000)) + extension);
    }
    return names;
  }

  size_t FileCount() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      (void)entry;
      ++n;
    }
    return n;
  }

  test::TempDir dir_;
  pv::Run run_;
};

TEST_F(UniqueFileTest, EveryNameIsNewEmptyAndWellFormed) {
  // One to eight digits without a leading zero, as decimal text of a number below 100000000 has;
  // zero itself is the single digit "0".
  const std::regex shape("[1-9][0-9]{0,7}|0");
  for (const std::string extension : {".MSG", ""}) {
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
      std::string name = CreateUniqueFile(run_, dir_.path(), extension);
      ASSERT_TRUE(seen.insert(name).second) << "name handed out twice: " << name;
      ASSERT_EQ(name.compare(0, dir_.path().size(), dir_.path()), 0) << name;
      std::string number = name.substr(dir_.path().size());
      ASSERT_EQ(number.substr(number.size() - extension.size()), extension);
      number.resize(number.size() - extension.size());
      EXPECT_TRUE(std::regex_match(number, shape)) << name;
      struct stat st;
      ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
    }
  }
  // Two extensions with 300 files each; nothing else, such as a temporary file, may remain in the
  // directory.
  EXPECT_EQ(FileCount(), 600u);
}

TEST_F(UniqueFileTest, TakenNamesAreSkippedAndLeftAlone) {
  std::vector<std::string> names = PredictedNames(4, ".MSG");
  for (int i = 0; i < 3; ++i) test::WriteFile(names[i], "taken " + std::to_string(i));

  // The first three candidates exist, so the fourth, names[3], is the one to be returned.
  EXPECT_EQ(CreateUniqueFile(run_, dir_.path(), ".MSG"), names[3]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::ReadFile(names[i]), "taken " + std::to_string(i));
  EXPECT_EQ(test::ReadFile(names[3]), "");
}

TEST_F(UniqueFileTest, OpenFileCarriesNoErrorOfTheLostCandidates) {
  std::vector<std::string> names = PredictedNames(2, "");
  test::WriteFile(names[0], "taken");

  os::File file;
  EXPECT_EQ(OpenUniqueFile(run_, file, dir_.path(), ""), names[1]);
  EXPECT_TRUE(file.IsOpen());
  // Losing names[0] to an existing file was an error on the way. It must not stay in the File, or
  // a later check would blame the good file for it.
  EXPECT_EQ(file.TakeError(), 0u);
  // Held deny-read-write: no other opening, not even a sharing reader.
  os::File other;
  EXPECT_EQ(other.Open(names[1], os::kAccessReadOnly | os::kShareDenyWrite,
                       os::OpenAction::kOpenExisting),
            os::kSharingViolation);
  EXPECT_EQ(file.Write("abc"), 0u);
  file.Close();
  EXPECT_EQ(test::ReadFile(names[1]), "abc");
}

TEST_F(UniqueFileTest, GivesUpAfter256TakenNamesWithoutReturningOne) {
  // One name more than the search may try: the last is left free to show that the search stops
  // before reaching it.
  std::vector<std::string> names = PredictedNames(kUniqueFileCandidates + 1, ".MSG");
  std::set<std::string> taken(names.begin(), names.end() - 1);
  for (const std::string& name : taken) test::WriteFile(name, "old");
  // The extra draw may repeat an earlier number; its file then exists already, and its absence
  // cannot be checked.
  const bool next_is_taken = taken.count(names.back()) != 0;

  try {
    CreateUniqueFile(run_, dir_.path(), ".MSG");
    FAIL() << "a name was returned although every candidate was taken";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.log_text, "FATAL ERROR: Cannot create a unique file in " + dir_.path());
    EXPECT_NE(e.console.find("Cannot create a unique file in " + dir_.path()), std::string::npos);
  }
  // Compared with the set and not with the number of candidates, because repeated draws collapse
  // into one file.
  EXPECT_EQ(FileCount(), taken.size());
  if (!next_is_taken) {
    EXPECT_FALSE(std::filesystem::exists(names.back()));
  }
  for (const std::string& name : taken) EXPECT_EQ(test::ReadFile(name), "old");
}

TEST_F(UniqueFileTest, MissingDirectoryEndsAtTheFirstCandidate) {
  const std::string missing = dir_.At("no/such/");
  Random expected = run_.random;
  // One step ahead stands for the one candidate drawn before the missing directory is noticed. If
  // the search went on, the two generators would differ at the comparison below.
  expected.Next();
  try {
    CreateUniqueFile(run_, missing, "");
    FAIL() << "no fatal error";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.log_text, "FATAL ERROR: Invalid path: " + missing);
  }
  EXPECT_EQ(run_.random.Next(), expected.Next()) << "more than one candidate was drawn";
}

TEST_F(UniqueFileTest, CreationModeFollowsTheKind) {
  const mode_t saved = umask(022);
  std::string shared = CreateUniqueFile(run_, dir_.path(), ".MSG", os::CreateMode::kShared);
  std::string private_file = CreateUniqueFile(run_, dir_.path(), "", os::CreateMode::kPrivate);
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  // Under umask 022 a mode of 0666 becomes 0644, while 0600 has no bits for the umask to take
  // away. The mask 0777 drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(private_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pv
