#include "message/alias.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pv {
namespace {

// Each text is one group, its words separated by blanks.
AliasGroups Groups(const std::vector<std::string>& texts) {
  AliasGroups groups;
  for (const std::string& text : texts) {
    auto group = std::make_unique<AliasGroup>();
    size_t start = 0;
    while (start <= text.size()) {
      size_t blank = text.find(' ', start);
      if (blank == std::string::npos) blank = text.size();
      group->Add(std::string_view(text).substr(start, blank - start));
      start = blank + 1;
    }
    groups.Add(std::move(group));
  }
  return groups;
}

AddressList Addresses(const std::vector<std::string>& addresses) {
  AddressList list;
  for (const std::string& a : addresses) {
    AddressEntry entry;
    entry.address = a;
    list.Add(std::move(entry));
  }
  return list;
}

struct AliasCase {
  std::vector<std::string> groups;
  std::string address;
  std::string expected;  // equal to address when nothing is replaced
};

TEST(ApplyAliasesTest, ReplacesAnAddressByTheFirstMatchingGroup) {
  const AliasCase cases[] = {
      // plain groups: any letter case, the canonical name as written
      {{"postmaster root admin"}, "ADMIN", "postmaster"},
      {{"PostMaster root admin"}, "root", "PostMaster"},
      {{"postmaster root admin"}, "postmaster", "postmaster"},
      {{"postmaster root admin"}, "POSTMASTER", "POSTMASTER"},
      {{"postmaster root admin"}, "admin@host", "admin@host"},
      // domain groups: the local part is kept
      {{"@newdomain @olddomain"}, "ann@OldDomain", "ann@newdomain"},
      {{"@newdomain @olddomain"}, "Ann@newdomain", "Ann@newdomain"},
      {{"@newdomain @olddomain"}, "olddomain", "olddomain"},
      {{"@newdomain @olddomain"}, "ann@sub.olddomain", "ann@sub.olddomain"},
      {{"@newdomain @olddomain"}, "@olddomain", "@newdomain"},
      // a plain canonical word with a domain alias is appended to the local part
      {{"boss@corp @old"}, "ann@old", "annboss@corp"},
      // groups in order: the first match decides, also a canonical one
      {{"x a", "y a"}, "a", "x"},
      {{"a b", "c a"}, "a", "a"},
      {{"@new @old", "boss old@x"}, "ann@old", "ann@new"},
      // no chaining within one call
      {{"b a", "c b"}, "a", "b"},
      {{"c b", "b a"}, "a", "b"},
  };
  for (const AliasCase& c : cases) {
    AliasGroups groups = Groups(c.groups);
    AddressList list = Addresses({c.address});
    bool replaced = c.expected != c.address;
    EXPECT_EQ(ApplyAliases(groups, list), replaced) << c.address;
    EXPECT_EQ(list[0].address.str(), c.expected) << c.address;
    EXPECT_EQ(list[0].aliased, replaced) << c.address;
  }
}

TEST(ApplyAliasesTest, AReplacedEntryIsNeverLookedUpAgain) {
  AliasGroups groups = Groups({"c b", "b a"});
  AddressList list = Addresses({"a", "b"});
  EXPECT_TRUE(ApplyAliases(groups, list));
  EXPECT_EQ(list[0].address, "b");
  EXPECT_EQ(list[1].address, "c");
  // Entry 0 now reads "b", which group 1 would turn into "c", but it is aliased.
  EXPECT_FALSE(ApplyAliases(groups, list));
  EXPECT_EQ(list[0].address, "b");
  EXPECT_EQ(list[1].address, "c");
}

TEST(ApplyAliasesTest, KeepsDisplayAndFormAndReportsAnyChange) {
  AliasGroups groups = Groups({"postmaster root admin"});
  AddressList list;
  ParseAddresses(list, "Joe <joe@host>, The Admin <admin>");
  EXPECT_TRUE(ApplyAliases(groups, list));
  EXPECT_FALSE(list[0].aliased);
  EXPECT_EQ(list[1].address, "postmaster");
  EXPECT_EQ(list[1].display, "The Admin");
  EXPECT_EQ(list[1].form, kFormAngle | kFormDisplay);

  AddressList none = Addresses({"joe@host"});
  EXPECT_FALSE(ApplyAliases(groups, none));
  AliasGroups empty;
  EXPECT_FALSE(ApplyAliases(empty, list));
}

}  // namespace
}  // namespace pv
