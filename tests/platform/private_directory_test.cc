// Private directories: made for this user alone below TMPDIR, and removed
// with everything in them, without following links out of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os.h"
#include "platform/scoped_env.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

// Two calls with the same prefix must give two different directories, so the name carries more
// than the prefix.
TEST(PrivateDirectoryTest, MadeBelowTmpdirForThisUserOnly) {
  test::TempDir base;
  test::ScopedEnv env;
  env.Set("TMPDIR", base.path());
  std::string first, second;
  ASSERT_EQ(os::CreatePrivateDirectory("pv-", &first), 0);
  ASSERT_EQ(os::CreatePrivateDirectory("pv-", &second), 0);
  EXPECT_NE(first, second);
  for (const std::string& dir : {first, second}) {
    // rfind with position 0 matches only at the start, so this is a prefix test; base.path()
    // already ends in a slash.
    EXPECT_EQ(dir.rfind(base.path() + "pv-", 0), 0u) << dir;
    EXPECT_EQ(dir.back(), '/');
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  env.Set("TMPDIR", base.At("missing/"));
  // Starts out non-empty, so that the check below shows that a failed call clears its output.
  std::string none = "x";
  EXPECT_NE(os::CreatePrivateDirectory("pv-", &none), 0);
  EXPECT_TRUE(none.empty());
}

TEST(PrivateDirectoryTest, RemovedWithHiddenFilesAndSubdirectoriesButNotWhatLinksPointTo) {
  test::TempDir base;
  base.Write("outside/keep.txt", "kept");
  base.Write("private/.pv-1-hidden", "x");
  base.Write("private/123", "x");
  base.Write("private/BAD/4.MSG", "x");
  // The links lie inside the tree to be removed and point out of it, one to a directory and one to
  // a file; following either could cost outside/keep.txt.
  ASSERT_EQ(symlink(base.At("outside").c_str(), base.At("private/link-dir").c_str()), 0);
  ASSERT_EQ(symlink(base.At("outside/keep.txt").c_str(), base.At("private/link-file").c_str()), 0);
  EXPECT_EQ(os::RemoveDirectoryTree(base.At("private/")), 0);
  EXPECT_FALSE(fs::exists(base.At("private")));
  EXPECT_EQ(base.Read("outside/keep.txt"), "kept");
  // A tree that is already gone is reported as an error.
  EXPECT_NE(os::RemoveDirectoryTree(base.At("private/")), 0);
}

}  // namespace
}  // namespace pv
