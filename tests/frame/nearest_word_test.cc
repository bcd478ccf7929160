#include "frame/nearest_word.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv {
namespace {

TEST(NearestWordTest, SuggestsOnlyLikelyMisspellings) {
  const std::vector<std::string_view> keys = {"MAILDIR", "SPOOLDIR", "POP3TYPE", "USERS", "USEMIME", "LOGFILE"};
  struct Case {
    std::string_view word;
    std::string_view nearest;
  };
  const std::vector<Case> cases = {
      {"POP3TYP", "POP3TYPE"},  // a letter missing
      {"MAILDIRR", "MAILDIR"},  // one too many
      {"LOGFIEL", "LOGFILE"},   // two neighbours swapped count as one edit
      {"maildir", ""},          // the word itself, in another case: nothing to suggest
      {"USER", "USERS"},
      {"USES", "USERS"},        // USERS and USEMIME: the nearer wins
      {"SPOOL", ""},            // three letters away
      {"XY", ""},               // too short for two edits to mean anything
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(NearestWord(c.word, keys), c.nearest);
  }
}

TEST(NearestWordTest, EditDistanceCountsInsertionsDeletionsReplacementsAndSwaps) {
  EXPECT_EQ(EditDistance("Inbund", "INBOUND"), 1);
  EXPECT_EQ(EditDistance("abc", "acb"), 1);
  EXPECT_EQ(EditDistance("abc", "xyz"), 3);
  EXPECT_EQ(EditDistance("", "abc"), 3);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace pv
