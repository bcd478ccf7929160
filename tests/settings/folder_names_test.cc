// Folder names that would escape a mailbox or vanish into it are refused,
// with a reason; sound ones and names without a folder pass.
#include "settings/folder_names.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

TEST(FolderNamesTest, RefusedPartsAreNamed) {
  const std::string long_part(255, 'a');
  const struct {
    std::string mailbox;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"joe", ""},
      {"joe/Work", ""},
      {"joe/Lists/Debian", ""},
      {"joe/a.b", ""},
      {"joe/" + std::string(254, 'a'), ""},  // "." + 254 letters: 255 bytes
      {"joe/", "a part is empty"},
      {"joe//", "a part is empty"},
      {"joe/Work/", "a part is empty"},
      {"joe/.", "a part is \".\""},
      {"joe/..", "a part is \"..\""},
      {"joe/../x", "a part is \"..\""},
      {"joe/Work/..", "a part is \"..\""},
      {"joe/.hidden", "a part begins with a dot"},
      {"joe/a\\b", "a part holds a \"\\\""},
      {"joe/" + long_part, "longer than 255 characters"},
      {"joe/" + std::string(200, 'a') + "/" + std::string(60, 'b'), "longer than 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    EXPECT_EQ(FolderNameError(c.mailbox),
              c.reason.empty() ? std::string() : "Invalid folder name \"" + c.mailbox + "\": " + c.reason);
  }
}

// A name cut with its line is refused only when it names a folder.
TEST(FolderNamesTest, AFolderNameCutWithItsLineIsRefused) {
  EXPECT_EQ(FolderNameError("joe/Work", true),
            "Invalid folder name \"joe/Work\": its line is longer than 255 characters");
  EXPECT_EQ(FolderNameError("joe/..", true), "Invalid folder name \"joe/..\": a part is \"..\"");
  EXPECT_EQ(FolderNameError("joe", true), "");
}

}  // namespace
}  // namespace pv
