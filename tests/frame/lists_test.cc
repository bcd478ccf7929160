/*
 * Checks that the lists keep order and duplicates, can be used again after Clear, and never move a
 * record once it is added.
 */
#include "frame/lists.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(ListsTest, TextListKeepsOrderDuplicatesAndCutsAt255) {
  TextList list;
  list.Add("b");
  list.Add("a");
  list.Add("b");
  list.Add(std::string(300, 'x'));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "b");
  EXPECT_EQ(list[2], "b");
  EXPECT_EQ(list[3].size(), 255u);
  list.Clear();
  EXPECT_TRUE(list.empty());
  list.Add("again");
  EXPECT_EQ(list.front(), "again");
}

TEST(ListsTest, RecordsStayInPlaceAsTheListGrows) {
  AliasGroups groups;
  AliasGroup& first = groups.Add(AliasGroup());
  first.Add("postmaster");
  // The reference taken above must survive this growth; storage that reallocates, as a std::vector
  // does, would leave it dangling.
  for (int i = 0; i < 1000; ++i) groups.Add(AliasGroup());
  EXPECT_EQ(&first, &groups.front());
  EXPECT_EQ(first.front(), "postmaster");
  groups.Clear();
  EXPECT_TRUE(groups.empty());
}

}  // namespace
}  // namespace pv
