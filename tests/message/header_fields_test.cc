/*
 * Checks the header field table in both directions: from a match key to a field index, and from an
 * index back to the key and to the spelling written out. Valid indexes run from 1 to kFieldCount,
 * and 0 is the answer for a word that is no key.
 */
#include "message/header_fields.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pv {
namespace {

struct FieldCase {
  int index;
  std::string_view key;
  std::string_view written;
};

TEST(HeaderFieldsTest, EveryFieldIsFoundByItsKeyAndWrittenByItsName) {
  const FieldCase cases[] = {
      {kFieldFrom, "FROM:", "From:"},
      {kFieldTo, "TO:", "To:"},
      {kFieldReplyTo, "REPLY-TO:", "Reply-To:"},
      {kFieldCc, "CC:", "CC:"},
      {kFieldResentFrom, "RESENT-FROM:", "Resent-From:"},
      {kFieldResentTo, "RESENT-TO:", "Resent-To:"},
      {kFieldXDeliverTo, "X-DELIVER-TO:", "X-Deliver-To:"},
      {kFieldContentType, "CONTENT-TYPE:", "Content-Type:"},
      {kFieldReceived, "RECEIVED:", "Received:"},
      {kFieldEnvelope, "FROM", "From"},
      {kFieldSubject, "SUBJECT:", "Subject:"},
  };
  // Stops the test before the loop could read past the rows. The rows must stand in index order,
  // since row i is compared with index i + 1.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kFieldCount));
  for (int i = 0; i < kFieldCount; ++i) {
    const FieldCase& c = cases[i];
    EXPECT_EQ(c.index, i + 1);
    EXPECT_EQ(LookupHeaderField(c.key), c.index) << c.key;
    EXPECT_EQ(FieldMatchKey(c.index), c.key);
    EXPECT_EQ(WrittenFieldName(c.index), c.written);
  }
}

TEST(HeaderFieldsTest, OnlyTheExactUpperCaseKeyMatches) {
  // "FROM" without a colon is not in this list because it is the key of kFieldEnvelope; "TO", "CC"
  // and "SUBJECT" need their colon.
  const std::string_view others[] = {"", "TO", "TO:X", "X-TO:", "to:", "From:", "FROM::",
                                     "SUBJECT", "DATE:", "CC", " TO:"};
  for (std::string_view word : others) EXPECT_EQ(LookupHeaderField(word), 0) << word;
}

TEST(HeaderFieldsTest, IndexesOutsideTheTableHaveNoNames) {
  for (int index : {0, -1, kFieldCount + 1}) {
    EXPECT_EQ(WrittenFieldName(index), "");
    EXPECT_EQ(FieldMatchKey(index), "");
  }
}

}  // namespace
}  // namespace pv
