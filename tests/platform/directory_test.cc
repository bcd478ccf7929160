// Open directories: nothing is followed through a link, names are made and
// moved where the directory was opened, and a move or a second name never
// replaces a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

// The fixture opens root_ on a temporary directory holding three real directories and "linked", a
// symbolic link to "outside". Tests reach children relative to root_, so they need both the link
// and the open to succeed; a failed ASSERT in SetUp keeps the test body from running.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("box");
    dir_.MakeDirectory("other");
    dir_.MakeDirectory("outside");
    ASSERT_EQ(symlink(dir_.At("outside").c_str(), dir_.At("linked").c_str()), 0);
    ASSERT_EQ(root_.Open(dir_.path()), kNoError);
  }
  test::TempDir dir_;
  Directory root_;
};

TEST_F(DirectoryTest, ALinkWhereADirectoryShouldBeIsRefused) {
  Directory d;
  EXPECT_EQ(d.OpenChild(root_, "linked"), kAccessDenied);
  EXPECT_EQ(d.Open(dir_.At("linked")), kAccessDenied);
  // A trailing slash normally makes the system resolve a final link to its target, so this
  // spelling has to be refused separately.
  EXPECT_EQ(d.Open(dir_.At("linked/")), kAccessDenied);
  EXPECT_EQ(d.OpenChild(root_, "missing"), kPathNotFound);
  // A child is one path component: ".." would climb above root_ and "box/x" would descend through
  // a directory that does exist, so both count as bad parameters and not as missing paths.
  EXPECT_EQ(d.OpenChild(root_, ".."), kInvalidParameter);
  EXPECT_EQ(d.OpenChild(root_, "box/x"), kInvalidParameter);
  // A directory the configuration names may be a link.
  EXPECT_EQ(d.Open(dir_.At("linked"), true), kNoError);
  ASSERT_EQ(d.OpenChild(root_, "box"), kNoError);
  EXPECT_EQ(d.path(), dir_.At("box/"));
}

TEST_F(DirectoryTest, FilesGoWhereTheDirectoryWasOpenedAndNeverThroughALink) {
  Directory box;
  ASSERT_EQ(box.OpenChild(root_, "box"), kNoError);
  // The directory is swapped for a link after it was opened.
  std::filesystem::rename(dir_.At("box"), dir_.At("box.real"));
  // From here the name "box" leads to "outside", while the open Directory still stands for what is
  // now "box.real".
  ASSERT_EQ(symlink(dir_.At("outside").c_str(), dir_.At("box").c_str()), 0);
  File file;
  ASSERT_EQ(file.OpenAt(box, "m", kAccessReadWrite | kShareDenyNone, OpenAction::kCreateNew), kNoError);
  file.Close();
  EXPECT_TRUE(dir_.Exists("box.real/m"));
  EXPECT_FALSE(dir_.Exists("outside/m"));
  // A link in a file's place is not read through either.
  dir_.Write("outside/secret", "x");
  ASSERT_EQ(symlink(dir_.At("outside/secret").c_str(), dir_.At("box.real/link").c_str()), 0);
  EXPECT_EQ(file.OpenAt(box, "link", kAccessReadOnly | kShareDenyNone, OpenAction::kOpenExisting), kAccessDenied);
  ObjectFacts facts;
  // FactsOf describes the link itself, and Remove takes away only the link; the file it points to
  // keeps its contents.
  ASSERT_EQ(box.FactsOf("link", &facts), kNoError);
  EXPECT_EQ(facts.kind, ObjectKind::kLink);
  EXPECT_EQ(box.Remove("link"), kNoError);
  EXPECT_EQ(dir_.Read("outside/secret"), "x");
}

TEST_F(DirectoryTest, AMoveOrASecondNameNeverReplacesAFile) {
  Directory box;
  Directory other;
  ASSERT_EQ(box.OpenChild(root_, "box"), kNoError);
  ASSERT_EQ(other.OpenChild(root_, "other"), kNoError);
  dir_.Write("box/new", "new");
  dir_.Write("other/taken", "old");
  // A plain rename() would silently replace "taken". The refusal has to leave both files as they
  // were.
  EXPECT_EQ(box.MoveToNewName("new", other, "taken"), kOpenFailed);
  EXPECT_EQ(dir_.Read("other/taken"), "old");
  EXPECT_EQ(dir_.Read("box/new"), "new");
  EXPECT_EQ(box.MoveToNewName("new", other, "free"), kNoError);
  EXPECT_EQ(dir_.Read("other/free"), "new");
  EXPECT_FALSE(dir_.Exists("box/new"));

  dir_.Write("box/a", "a");
  dir_.Write("box/1.msg", "taken in another letter case");
  // On a case-sensitive file system "1.MSG" would be a free name, yet "1.msg" blocks it; "2.MSG"
  // has no such twin and is made.
  EXPECT_EQ(box.LinkToNewName("a", "1.MSG"), kOpenFailed);
  EXPECT_EQ(box.LinkToNewName("a", "2.MSG"), kNoError);
  EXPECT_EQ(dir_.Read("box/2.MSG"), "a");
  EXPECT_EQ(dir_.Read("box/1.msg"), "taken in another letter case");
}

TEST_F(DirectoryTest, OnlyAFileOfOneNameOwnedByThisAccountOrRootIsBelieved) {
  dir_.Write("box/mine", "x");
  Directory box;
  ASSERT_EQ(box.OpenChild(root_, "box"), kNoError);
  ObjectFacts facts;
  ASSERT_EQ(box.FactsOf("mine", &facts), kNoError);
  std::string why;
  // This process made the file, so its owner is the effective user, which is accepted besides the
  // user 12345 passed in.
  EXPECT_TRUE(IsTrustedFile(facts, 12345, &why)) << why;
  ObjectFacts other = facts;
  other.owner = 12345;
  EXPECT_TRUE(IsTrustedFile(other, 12345, &why));  // the mailbox's owner
  // Picks an owner that is not the current account: 54321, or 54322 when the test itself runs as
  // 54321.
  other.owner = EffectiveUser() == 54321 ? 54322 : 54321;
  EXPECT_FALSE(IsTrustedFile(other, 12345, &why));
  EXPECT_EQ(why, "owned by user " + std::to_string(other.owner));
  ASSERT_EQ(link(dir_.At("box/mine").c_str(), dir_.At("box/second").c_str()), 0);
  // Facts are a snapshot, so they are read again to see the link count go from 1 to 2.
  ASSERT_EQ(box.FactsOf("mine", &facts), kNoError);
  EXPECT_FALSE(IsTrustedFile(facts, 12345, &why));
  EXPECT_EQ(why, "2 links");
  ASSERT_EQ(mkfifo(dir_.At("box/fifo").c_str(), 0600), 0);
  ASSERT_EQ(box.FactsOf("fifo", &facts), kNoError);
  EXPECT_FALSE(IsTrustedFile(facts, 12345, &why));
  EXPECT_EQ(why, "not a regular file");
}

}  // namespace
}  // namespace pv::os
