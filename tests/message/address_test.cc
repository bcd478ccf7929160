#include "message/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv {
namespace {

struct Expected {
  std::string address;
  std::string display;
  int form;
};

std::vector<Expected> Entries(const AddressList& list) {
  std::vector<Expected> out;
  for (const AddressEntry& e : list) {
    EXPECT_FALSE(e.aliased);
    out.push_back({e.address.str(), e.display.str(), e.form});
  }
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.address == b.address && a.display == b.display && a.form == b.form;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{'" << e.address << "', '" << e.display << "', " << e.form << "}";
}

std::vector<Expected> Parse(std::string_view text) {
  AddressList list;
  ParseAddresses(list, text);
  return Entries(list);
}

std::vector<Expected> ParsePieces(const std::vector<std::string>& parts) {
  TextList pieces;
  size_t total = 0;
  for (const std::string& part : parts) {
    pieces.Add(part);
    total += part.size();
  }
  AddressList list;
  ParseAddressPieces(list, pieces, total);
  EXPECT_TRUE(pieces.empty());
  return Entries(list);
}

struct ParseCase {
  const char* text;
  std::vector<Expected> entries;
};

TEST(ParseAddressesTest, ReadsEveryShapeOfElement) {
  const ParseCase cases[] = {
      // bare address
      {"joe@host", {{"joe@host", "", 0}}},
      {"a@b\t(tab)", {{"a@b\t(tab)", "", 0}}},  // a tab is ordinary text
      // bare address, blank, more text: everything after the first blank
      {"joe@host (Joe Smith)", {{"joe@host", "(Joe Smith)", 6}}},
      {"joe@host  two  blanks ", {{"joe@host", " two  blanks ", 6}}},
      // address in angle brackets, alone or followed by text
      {"<joe@host>", {{"joe@host", "", 1}}},
      {"<joe@host> (Joe)", {{"joe@host", "(Joe)", 7}}},
      {"<joe@host>   ", {{"joe@host", "", 7}}},
      // text, then an address in angle brackets; text after ">" is ignored
      {"Joe Smith <joe@host>", {{"joe@host", "Joe Smith", 3}}},
      {"  Joe  <joe@host> tail", {{"joe@host", "Joe", 3}}},
      // quoted text and a bare address, either order
      {"\"Joe\" joe@host", {{"joe@host", "\"Joe\"", 2}}},
      {"joe@host \"Joe\"", {{"joe@host", "\"Joe\"", 6}}},
      {"joe@host \"Joe\" ignored", {{"joe@host", "\"Joe\"", 6}}},
      {"\"Undisclosed\"", {}},
      {"\"Undisclosed\"   ", {}},
      // quoted text and angle brackets, either order
      {"\"Joe\" <joe@host>", {{"joe@host", "\"Joe\"", 3}}},
      {"<joe@host> \"Joe\"", {{"joe@host", "\"Joe\"", 7}}},
      // inside quotes "<" and "," are text; inside brackets quotes are text
      {"\"Smith, Joe\" <joe@host>, ann@host",
       {{"joe@host", "\"Smith, Joe\"", 3}, {"ann@host", "", 0}}},
      {"\"a<b>\" x@y", {{"x@y", "\"a<b>\"", 2}}},
      {"<a\"b@c>", {{"a\"b@c", "", 1}}},
      // a bracket never closed is ordinary text, and so is every later comma
      {"Joe <joe@host", {{"Joe", "<joe@host", 6}}},
      {"Joe <a@b, c@d", {{"Joe", "<a@b, c@d", 6}}},
      // a later bracket pair replaces the earlier one
      {"<a@b> <c@d>", {{"c@d", "<a@b>", 3}}},
      // element separation
      {"a@b,   c@d", {{"a@b", "", 0}, {"c@d", "", 0}}},
      {"a@b,c@d,e@f", {{"a@b", "", 0}, {"c@d", "", 0}, {"e@f", "", 0}}},
      {"a@b,", {{"a@b", "", 0}}},
      {"a@b,   ", {{"a@b", "", 0}}},
      {",,", {}},
      {"", {}},
      {", a@b", {{"a@b", "", 0}}},
      // opening blanks are not skipped: the first element has no address
      {" a@b", {}},
      {" a@b, c@d", {{"c@d", "", 0}}},
      // a final comma ends the text even inside open quotes
      {"x@y \"Joe,", {}},
      // a lone "@" is no address in the short form
      {"@", {}},
      {"@, a@b", {{"a@b", "", 0}}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(Parse(c.text), c.entries) << "text: '" << c.text << "'";
}

TEST(ParseAddressesTest, SeesOnlyTheFirst255Characters) {
  std::string text = std::string(251, 'x') + ",a@b.c";
  EXPECT_EQ(Parse(text), (std::vector<Expected>{{std::string(251, 'x'), "", 0}, {"a@b", "", 0}}));
}

TEST(ParseAddressPiecesTest, ReadsTheJoinedPiecesLikeTheShortForm) {
  EXPECT_EQ(ParsePieces({"\"Smith, Joe\"", " <joe@host>,", " ann@host"}),
            (std::vector<Expected>{{"joe@host", "\"Smith, Joe\"", 3}, {"ann@host", "", 0}}));
  EXPECT_EQ(ParsePieces({"Joe <joe@host"}), (std::vector<Expected>{{"Joe", "<joe@host", 6}}));
}

TEST(ParseAddressPiecesTest, KeepsALoneAtSign) {
  EXPECT_EQ(ParsePieces({"@"}), (std::vector<Expected>{{"@", "", 0}}));
  EXPECT_EQ(ParsePieces({"<@>, a@b"}), (std::vector<Expected>{{"@", "", 1}, {"a@b", "", 0}}));
}

TEST(ParseAddressPiecesTest, FindsEveryAddressOfAValueLongerThan255) {
  std::vector<std::string> lines;
  std::vector<Expected> expected;
  for (int i = 0; i < 40; ++i) {
    std::string address = "user" + std::to_string(i) + "@host.example";
    lines.push_back((i == 0 ? "" : " ") + ("User " + std::to_string(i)) + " <" + address + ">,");
    expected.push_back({address, "User " + std::to_string(i), 3});
  }
  EXPECT_EQ(ParsePieces(lines), expected);
}

// A text in pieces of 100 characters (a piece holds at most 255).
std::vector<std::string> Chunks(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += 100) out.push_back(text.substr(at, 100));
  return out;
}

TEST(ParseAddressPiecesTest, CutsAddressAndDisplayAt255) {
  std::string address = std::string(300, 'a') + "@host";
  std::string display = std::string(280, 'd');
  EXPECT_EQ(ParsePieces(Chunks(display + " <" + address + ">")),
            (std::vector<Expected>{{address.substr(0, 255), display.substr(0, 255), 3}}));
  EXPECT_EQ(ParsePieces(Chunks(address + " (" + display + ")")),
            (std::vector<Expected>{{address.substr(0, 255), ("(" + display).substr(0, 255), 6}}));
}

TEST(ParseAddressPiecesTest, JoinsNoMoreThanTheTotalAndReleasesThePieces) {
  TextList pieces;
  pieces.Add("a@b,");
  pieces.Add("c@d");
  AddressList list;
  ParseAddressPieces(list, pieces, 5);  // "a@b,c"
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].address, "c");

  pieces.Add("ignored@host");
  ParseAddressPieces(list, pieces, 0);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(pieces.empty());
}

TEST(CopyAddressesTest, CopiesEveryFieldIntoEntriesOfItsOwn) {
  AddressList source;
  ParseAddresses(source, "Joe <joe@host>, ann@host");
  source[1].aliased = true;

  AddressList destination;
  ParseAddresses(destination, "first@host");
  CopyAddresses(destination, source);
  ASSERT_EQ(destination.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(destination[i + 1].address, source[i].address);
    EXPECT_EQ(destination[i + 1].display, source[i].display);
    EXPECT_EQ(destination[i + 1].form, source[i].form);
    EXPECT_EQ(destination[i + 1].aliased, source[i].aliased);
    EXPECT_NE(&destination[i + 1], &source[i]);
  }

  AddAddressCopy(destination, source[0]);
  destination[3].address = "changed@host";
  EXPECT_EQ(source[0].address, "joe@host");
}

TEST(CopyAddressesTest, CopyingAListIntoItselfDoublesIt) {
  AddressList list;
  ParseAddresses(list, "a@b, c@d");
  CopyAddresses(list, list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].address, "a@b");
  EXPECT_EQ(list[3].address, "c@d");
}

}  // namespace
}  // namespace pv
