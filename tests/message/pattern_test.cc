/*
 * Checks address matching and the split of an address at its "@". Both compare or cut plain text
 * and leave letter case as it is.
 */
#include "message/pattern.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(MatchPatternTest, OneWildcardAtTheStartOrTheEnd) {
  // An empty pattern matches any text. A star counts as a wildcard at one end only: in "*A*" the
  // first one does, and the rest is the literal ending "A*", so "BA*" matches and "BA" does not.
  // With a star in the middle, "J*E" does not even match itself.
  const MatchCase cases[] = {
      {"", "ANYTHING", true},        {"", "", true},
      {"*", "ANYTHING", true},       {"*", "", true},
      {"JOE@HOST", "JOE@HOST", true}, {"JOE@HOST", "JOE@HOST2", false},
      {"JOE@HOST", "joe@host", false},  // exact: callers upper-case both sides
      {"*@HOST", "JOE@HOST", true},  {"*@HOST", "@HOST", true},
      {"*@HOST", "JOE@HOST2", false}, {"*@HOST", "HOST", false},
      {"JOE*", "JOE@HOST", true},    {"JOE*", "JOE", true},
      {"JOE*", "JO", false},         {"JOE*", "XJOE", false},
      {"J*E", "JOE", false},         {"J*E", "J*E", false},
      {"*A*", "BA*", true},          {"*A*", "BA", false},
      {"**", "X*", true},            {"**", "X", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

struct SplitCase {
  const char* address;
  bool hasAt;
  const char* local;
  const char* domain;
};

TEST(SplitAtSignTest, SplitsAtTheFirstAtSign) {
  const SplitCase cases[] = {
      {"joe@host", true, "joe", "host"}, {"a@b@c", true, "a", "b@c"},
      {"@host", true, "", "host"},       {"joe@", true, "joe", ""},
      {"joe", false, "", "joe"},         {"", false, "", ""},
  };
  for (const SplitCase& c : cases) {
    // Old contents show that both results are set in each case: without an "@" the local part is
    // emptied and the whole text becomes the domain.
    Str local("old");
    Str domain("old");
    EXPECT_EQ(SplitAtSign(c.address, local, domain), c.hasAt) << c.address;
    EXPECT_EQ(local, c.local) << c.address;
    EXPECT_EQ(domain, c.domain) << c.address;
  }
}

}  // namespace
}  // namespace pv
