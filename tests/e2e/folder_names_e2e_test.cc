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
    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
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
    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const std::string error = "Invalid folder name \"" + c.target + "\": " + c.reason;
    EXPECT_NE(site.LogTexts().find("Skipped USERS entry: " + error + "\n"), std::string::npos) << site.LogTexts();
    EXPECT_EQ(site.Files("mail/joe/new").size(), 1u);

    ProcessResult check = site.Run({"--check"});
    EXPECT_NE(check.out.find("POSTVANE.CFG:5: USERS: " + error + "\n"), std::string::npos) << check.out;
  }
}

// A folder name on a line longer than the 255 characters a line holds is
// read cut: it is refused as such, never delivered into the cut name. A cut
// in a comment changes nothing.
std::string CutText(const std::string& line, size_t value_at) { return line.substr(value_at, 255 - value_at); }

TEST(FolderNamesE2e, AFolderTargetCutWithItsLineIsAnErrorOfThatTarget) {
  const std::string folder(300, 'f');
  const struct {
    const char* what;
    std::string target;
    bool refused;        // else delivered into mail/joe/.Work
    int joe_messages;    // in mail/joe/new
  } cases[] = {
      {"a 300-character folder", "joe/" + folder, true, 0},
      {"after a user that is delivered", "joe joe/" + folder, true, 1},
      {"a long comment after a folder", "joe/Work # " + folder, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site("USERS = joe pm\nLOCALS = localhost\nPOSTMASTERS = pm\nPOP3TYPE = MAILDIR\n");
    const std::string line = "TARGET = " + c.target;
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\n" + line + "\n");
    site.dir().MakeDirectory("mail/joe");
    ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
    const std::string error = "Invalid folder name \"" + CutText(line, line.rfind("joe/")) +
                              "\": its line is longer than 255 characters";
    ProcessResult check = site.Run({"--check"});
    if (!c.refused) {
      EXPECT_EQ(run.exit_code, 0) << run.out;
      EXPECT_EQ(site.Files("mail/joe/.Work/new").size(), 1u);
      EXPECT_NE(check.out.find(": no problems found\n"), std::string::npos) << check.out;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(site.Files("mail/joe/new").size(), static_cast<size_t>(c.joe_messages));
    // Only the postmaster's report and joe's own copy are under MAILDIR.
    const std::vector<std::string> files = FilesBelow(site.MailDir());
    ASSERT_EQ(files.size(), 1u + c.joe_messages);
    size_t reports = 0;
    for (const std::string& file : files) {
      if (file.rfind(site.MailDir() + "pm/new/", 0) != 0) continue;
      ++reports;
      EXPECT_NE(ReadFile(file).find(error), std::string::npos) << ReadFile(file);
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_NE(check.out.find("POSTVAN2.CFG:5: TARGET: " + error + "\n"), std::string::npos) << check.out;
  }
}

TEST(FolderNamesE2e, AUsersEntryCutWithItsLineIsSkippedAndLogged) {
  const std::string line = "USERS = joe pm joe/" + std::string(300, 'f');
  Site site(line + "\nLOCALS = localhost\nPOSTMASTERS = pm\nPOP3TYPE = MAILDIR\n");
  // ALL delivers to every entry: a cut one would get a folder of its own.
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ALL\n");
  ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const std::string error = "Invalid folder name \"" + CutText(line, line.rfind("joe/")) +
                            "\": its line is longer than 255 characters";
  // A log entry holds at most 233 characters of text.
  const std::string entry = ("Skipped USERS entry: " + error).substr(0, 233);
  EXPECT_NE(site.LogTexts().find(entry + "\n"), std::string::npos) << site.LogTexts();
  EXPECT_EQ(FilesBelow(site.MailDir()).size(), 2u);
  EXPECT_EQ(site.Files("mail/joe/new").size(), 1u);
  EXPECT_EQ(site.Files("mail/pm/new").size(), 1u);

  ProcessResult check = site.Run({"--check"});
  EXPECT_NE(check.out.find("POSTVANE.CFG:5: USERS: " + error + "\n"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace pv::test
