/*
 * Checks the wildcard search for files or directories against a small tree built afresh for each
 * test. A search starts with First, which takes a pattern and a kind and returns an error code,
 * and goes on with Next, which hands out one name per call until it returns false. The fixture's
 * Find runs that sequence to its end and sorts the names, so the tables can state them in a fixed
 * order. The last test drives the search itself, because it needs one that is only half read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace pv::os {
namespace {

class DirectorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("Mail/JOHN.MBX", "");
    dir_.Write("Mail/mary.mbx", "");
    dir_.Write("Mail/notes.txt", "");
    // No expected list holds this name or .cache: a leading dot keeps an entry out of the results
    // even where the pattern would match it.
    dir_.Write("Mail/.hidden.mbx", "");
    dir_.Write("Mail/readme", "");
    dir_.MakeDirectory("Mail/joe");
    dir_.MakeDirectory("Mail/ann.mbx");
    dir_.MakeDirectory("Mail/.cache");
    // A link to a directory has to count as a directory, so "linked" is expected beside "joe".
    ASSERT_EQ(symlink(dir_.At("Mail/joe").c_str(), dir_.At("Mail/linked").c_str()), 0);
  }

  // Every name found, sorted (the order is the file system's).
  std::vector<std::string> Find(const std::string& pattern, FindKind kind, ErrorCode* result) {
    DirectorySearch search;
    *result = search.First(pattern, kind);
    std::vector<std::string> names;
    std::string name;
    while (search.Next(&name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
};

TEST_F(DirectorySearchTest, FindsMatchingNamesOfOneKind) {
  using Names = std::vector<std::string>;
  // An unmatched wildcard gives kNoMoreFiles, an absent plain name kFileNotFound, and a directory
  // part that is missing or is a file kPathNotFound.
  struct Case {
    const char* pattern;  // below the temporary directory
    FindKind kind;
    ErrorCode result;
    Names names;
  } cases[] = {
      {"Mail/*.mbx", FindKind::kFiles, 0, Names{"JOHN.MBX", "mary.mbx"}},
      {"MAIL/*.MBX", FindKind::kFiles, 0, Names{"JOHN.MBX", "mary.mbx"}},  // directory resolved too
      {"Mail/*", FindKind::kFiles, 0, Names{"JOHN.MBX", "mary.mbx", "notes.txt", "readme"}},
      {"Mail/*.*", FindKind::kFiles, 0, Names{"JOHN.MBX", "mary.mbx", "notes.txt", "readme"}},
      {"Mail/*", FindKind::kDirectories, 0, Names{"ann.mbx", "joe", "linked"}},
      {"Mail/j*", FindKind::kDirectories, 0, Names{"joe"}},
      {"Mail/?ary.MBX", FindKind::kFiles, 0, Names{"mary.mbx"}},
      {"Mail/README", FindKind::kFiles, 0, Names{"readme"}},
      {"Mail/*.zip", FindKind::kFiles, kNoMoreFiles, Names{}},
      {"Mail/gone.txt", FindKind::kFiles, kFileNotFound, Names{}},
      {"Mail/joe", FindKind::kFiles, kFileNotFound, Names{}},  // a directory is no file
      {"Nowhere/*", FindKind::kFiles, kPathNotFound, Names{}},
      {"Mail/readme/*", FindKind::kFiles, kPathNotFound, Names{}},
  };
  for (const Case& c : cases) {
    ErrorCode result = 99;
    Names names = Find(dir_.At(c.pattern), c.kind, &result);
    EXPECT_EQ(result, c.result) << c.pattern;
    EXPECT_EQ(names, c.names) << c.pattern;
  }
}

TEST_F(DirectorySearchTest, BareNamesSearchTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(dir_.At("Mail").c_str()), 0);
  ErrorCode result = 99;
  std::vector<std::string> names = Find("*.MBX", FindKind::kFiles, &result);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"JOHN.MBX", "mary.mbx"}));
}

TEST_F(DirectorySearchTest, FirstStartsAFreshSearch) {
  DirectorySearch search;
  ASSERT_EQ(search.First(dir_.At("Mail/*.mbx"), FindKind::kFiles), 0u);
  std::string name;
  ASSERT_TRUE(search.Next(&name));
  // One of the two .mbx names is still unread here; it must not turn up in the new search.
  EXPECT_EQ(search.First(dir_.At("Mail/notes.*"), FindKind::kFiles), 0u);
  ASSERT_TRUE(search.Next(&name));
  EXPECT_EQ(name, "notes.txt");
  EXPECT_FALSE(search.Next(&name));
  search.Close();
  EXPECT_FALSE(search.Next(&name));
}

}  // namespace
}  // namespace pv::os
