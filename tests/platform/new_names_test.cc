// New names in a directory: taken in any letter case, found without reading
// the directory, and linked in one step that never replaces a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

// Box holds 0.MSG to 299.MSG, all empty, and two names in other letter cases whose contents show
// whether a test has overwritten them. Most tests reach it as "box/", so the case of the directory
// has to be resolved as well as that of the file.
class NewNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("Box");
    // A directory of many entries, all of which a directory read would see.
    for (int i = 0; i < 300; ++i) dir_.Write("Box/" + std::to_string(i) + ".MSG", "");
    dir_.Write("Box/7777.msg", "lower");
    dir_.Write("Box/8888.Fwd", "mixed");
  }

  // Returns only the error code and hands out no open file. kCreateNew fails on a name that is
  // taken, so kNoError means that this call made the file. Flags such as kExactName go in through
  // extra.
  ErrorCode Create(const std::string& path, uint32_t extra = 0) {
    File file;
    return file.Open(path, kAccessReadWrite | kShareDenyReadWrite | extra, OpenAction::kCreateNew);
  }

  test::TempDir dir_;
};

TEST_F(NewNamesTest, ANameThatExistsInAnotherLetterCaseIsTaken) {
  struct Case {
    const char* name;   // in "box/", which exists as "Box/"
    bool taken;
    const char* resolved;  // ResolvePath of the name, below the temporary directory
  } cases[] = {
      {"7777.MSG", true, "Box/7777.msg"},
      {"7777.mSg", true, "Box/7777.msg"},
      {"8888.FWD", true, "Box/8888.Fwd"},
      {"12.msg", true, "Box/12.MSG"},
      {"5000.MSG", false, "Box/5000.MSG"},
      {"5001", false, "Box/5001"},
  };
  for (const Case& c : cases) {
    // "box/7777.MSG" resolves to Box/7777.msg, so both the link and the create must fail with
    // kOpenFailed. "box/5000.MSG" has no match in any case: it keeps its own spelling below Box,
    // and both calls succeed.
    const std::string path = dir_.At("box/") + c.name;
    EXPECT_EQ(ResolvePath(path), dir_.At(c.resolved)) << c.name;
    dir_.Write("source", "new");
    EXPECT_EQ(LinkFile(dir_.At("source"), path), c.taken ? kOpenFailed : kNoError) << c.name;
    if (!c.taken) {
      EXPECT_EQ(dir_.Read(c.resolved), "new") << c.name;
      // The link has just taken this name; unless it is removed, the create below would fail for a
      // name listed as free.
      ASSERT_EQ(DeleteFile(path), kNoError);
    }
    EXPECT_EQ(Create(path), c.taken ? kOpenFailed : kNoError) << c.name;
  }
  // The refused links and creates must have left the existing files as they were.
  EXPECT_EQ(dir_.Read("Box/7777.msg"), "lower");
  EXPECT_EQ(dir_.Read("Box/8888.Fwd"), "mixed");
}

TEST_F(NewNamesTest, CreatingAndLinkingNewNamesReadsNoDirectory) {
  dir_.Write("source", "x");
  // The first use resolves the directory (given in another case) once.
  EXPECT_EQ(Create(dir_.At("box/first.tmp")), kNoError);
  // Sampled after the first create, since resolving "box" to "Box" may itself read a directory.
  // From here on the count must not move, although each round makes three files and a link and
  // syncs the directory.
  const uint64_t before = DirectoryReads();
  for (int i = 3000; i < 3100; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(Create(dir_.At("box/") + n + ".MSG"), kNoError);
    EXPECT_EQ(LinkFile(dir_.At("source"), dir_.At("box/") + n + ".FWD"), kNoError);
    EXPECT_EQ(Create(dir_.At("box/") + n), kNoError);
    EXPECT_EQ(Create(dir_.At("box/.pv-1-abcdef12-") + n + ".MSG", kExactName), kNoError);
    EXPECT_EQ(SyncDirectory(dir_.At("box/")), kNoError);
  }
  EXPECT_EQ(DirectoryReads(), before);
  // The last round has i = 3099; its link was asked for below "box/" and must lie in the real Box.
  EXPECT_TRUE(std::filesystem::exists(dir_.At("Box/3099.FWD")));
}

TEST_F(NewNamesTest, SearchingForAPlainNameReadsNoDirectory) {
  struct Case {
    const char* pattern;
    FindKind kind;
    ErrorCode result;
    std::vector<std::string> names;
  } cases[] = {
      {"Box/7777.MSG", FindKind::kFiles, kNoError, {"7777.msg"}},
      {"box/12", FindKind::kFiles, kFileNotFound, {}},
      {"Box/12.msg", FindKind::kDirectories, kFileNotFound, {}},
      {"", FindKind::kDirectories, kNoError, {"Box"}},  // the temporary directory + "box"
      {"No/1.MSG", FindKind::kFiles, kPathNotFound, {}},
  };
  // Gives 12.msg a second match beside the 12.MSG of SetUp, for the search after the table. In the
  // table the same name is asked for as a directory, and two files must not satisfy that.
  dir_.Write("Box/12.mSG", "twice");
  const uint64_t before = DirectoryReads();
  for (const Case& c : cases) {
    // The empty pattern stands for the path of Box itself in the wrong case, so here the last
    // component is a directory to be found in its parent.
    const std::string pattern = *c.pattern != '\0' ? dir_.At(c.pattern) : dir_.At("box");
    DirectorySearch search;
    EXPECT_EQ(search.First(pattern, c.kind), c.result) << pattern;
    std::vector<std::string> names;
    std::string name;
    while (search.Next(&name)) names.push_back(name);
    EXPECT_EQ(names, c.names) << pattern;
  }
  DirectorySearch both;
  EXPECT_EQ(both.First(dir_.At("Box/12.MSG"), FindKind::kFiles), kNoError);
  std::string first, second;
  EXPECT_TRUE(both.Next(&first) && both.Next(&second));
  // A plain name can yield more than one file. The names are not sorted here, so the order is part
  // of the check: 12.MSG comes first, as "M" is below "m" in byte order.
  EXPECT_EQ(first + " " + second, "12.MSG 12.mSG");
  EXPECT_EQ(DirectoryReads(), before);
}

TEST_F(NewNamesTest, ALongNameStillMatchesAnyLetterCase) {
  // Eight letters allow 2^8 = 256 spellings, against 8 for the three letters of 7777.MSG. For this
  // name a directory read is expected, and the count has to rise.
  dir_.Write("Box/index.lst", "lines");
  const uint64_t before = DirectoryReads();
  EXPECT_EQ(ResolvePath(dir_.At("Box/INDEX.LST")), dir_.At("Box/index.lst"));
  EXPECT_EQ(Create(dir_.At("Box/Index.Lst")), kOpenFailed);
  EXPECT_GT(DirectoryReads(), before);
}

TEST_F(NewNamesTest, AnExactNameIgnoresItsOtherLetterCases) {
  dir_.Write("Box/.PV-TAIL", "other");
  EXPECT_EQ(Create(dir_.At("Box/.pv-tail"), kExactName), kNoError);
  EXPECT_EQ(Create(dir_.At("Box/.pv-tail"), kExactName), kOpenFailed);
  File file;
  // Two spellings of this name exist by now, .PV-TAIL and .pv-tail, but neither is the exact one,
  // so opening an existing file fails.
  EXPECT_EQ(file.Open(dir_.At("Box/.Pv-Tail"), kAccessReadOnly | kExactName, OpenAction::kOpenExisting),
            kOpenFailed);
  EXPECT_EQ(dir_.Read("Box/.PV-TAIL"), "other");
}

// A directory is remembered once resolved; when it goes and comes back in
// another letter case, the next open finds it there.
TEST_F(NewNamesTest, ARememberedDirectoryThatWasReplacedIsFoundAnew) {
  dir_.MakeDirectory("Spool");
  EXPECT_EQ(Create(dir_.At("spool/1.MSG")), kNoError);
  EXPECT_TRUE(std::filesystem::exists(dir_.At("Spool/1.MSG")));
  std::filesystem::remove_all(dir_.At("Spool"));
  dir_.MakeDirectory("SPOOL");
  // The remembered "Spool" is gone, so the create has to look again and find "SPOOL" instead of
  // failing.
  EXPECT_EQ(Create(dir_.At("spool/2.MSG")), kNoError);
  EXPECT_TRUE(std::filesystem::exists(dir_.At("SPOOL/2.MSG")));
  dir_.Write("source", "x");
  std::filesystem::remove_all(dir_.At("SPOOL"));
  dir_.MakeDirectory("sPool");
  // The same recovery is needed when the stale directory is met by a link and not by an open.
  EXPECT_EQ(LinkFile(dir_.At("source"), dir_.At("spool/3.MSG")), kNoError);
  EXPECT_TRUE(std::filesystem::exists(dir_.At("sPool/3.MSG")));
  std::filesystem::remove_all(dir_.At("sPool"));
  // With no spelling of the directory left, looking again must end in kPathNotFound, not in a new
  // directory or in kOpenFailed.
  EXPECT_EQ(Create(dir_.At("spool/4.MSG")), kPathNotFound);
  EXPECT_EQ(LinkFile(dir_.At("source"), dir_.At("spool/4.MSG")), kPathNotFound);
}

TEST_F(NewNamesTest, ALinkNeverReplacesAFile) {
  dir_.Write("source", "new");
  EXPECT_EQ(LinkFile(dir_.At("source"), dir_.At("Box/1.MSG")), kOpenFailed);
  // SetUp wrote this file empty, so still reading "" shows that "new" did not reach it.
  EXPECT_EQ(dir_.Read("Box/1.MSG"), "");
  EXPECT_EQ(LinkFile(dir_.At("source"), dir_.At("Box/new.MSG")), kNoError);
  EXPECT_EQ(dir_.Read("Box/new.MSG"), "new");
  EXPECT_EQ(dir_.Read("source"), "new") << "a link keeps the first name";
}

}  // namespace
}  // namespace pv::os
