// Folder names that would escape the user's Maildir or deliver into the
// Maildir itself: a TARGET is a delivery error that names it, a USERS entry
// is skipped and logged (its recipient is then an unknown user), --check
// reports both, and nothing is delivered anywhere under MAILDIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";

// The regular files below a directory, hidden ones included.
std::vector<std::string> FilesBelow(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

const struct {
  const char* what;
  std::string target;
  std::string reason;
} kRefused[] = {
    {"the Maildir itself", "joe/.", "a part is \".\""},
    {"an empty part", "joe//", "a part is empty"},
    {"out of the Maildir", "joe/../x", "a part is \"..\""},
    {"a hidden name", "joe/.x", "a part begins with a dot"},
};

TEST(FolderNamesE2e, ATargetWithARefusedFolderIsAnErrorOfThatTarget) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe pm\nLOCALS = localhost\nPOSTMASTERS = pm\nPOP3TYPE = MAILDIR\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = " + c.target + "\n");
    site.dir().MakeDirectory("mail/joe");
    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::string error = "Invalid folder name \"" + c.target + "\": " + c.reason;
    // The postmaster's report names it; nothing else is anywhere under MAILDIR.
    const std::vector<std::string> files = FilesBelow(site.MailDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind(site.MailDir() + "pm/new/", 0), 0u) << files[0];
    EXPECT_NE(ReadFile(files[0]).find(error), std::string::npos) << ReadFile(files[0]);

    ProcessResult check = site.Run({"--check"});
    EXPECT_NE(check.out.find("POSTVAN2.CFG:5: TARGET: " + error + "\n"), std::string::npos) << check.out;
  }
}

TEST(FolderNamesE2e, AUsersEntryWithARefusedFolderIsSkippedAndLogged) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe " + c.target + " pm\nLOCALS = localhost\nPOSTMASTERS = pm\nPOP3TYPE = MAILDIR\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n");
    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kMessage)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const std::string error = "Invalid folder name \"" + c.target + "\": " + c.reason;
    EXPECT_NE(site.LogTexts().find("Skipped USERS entry: " + error + "\n"), std::string::npos) << site.LogTexts();
    EXPECT_EQ(site.Files("mail/joe/new").size(), 1u);

    ProcessResult check = site.Run({"--check"});
    EXPECT_NE(check.out.find("POSTVANE.CFG:5: USERS: " + error + "\n"), std::string::npos) << check.out;
  }
}

}  // namespace
}  // namespace pv::test
