// End-to-end: subaddresses (RECIPIENTDELIMITER, DETAILFOLDER) and folder
// targets of users that USERS lists. The built binary, a site of its own;
// where each message went, what the trace says, the LOGDETAIL line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;

// TARGET = * leaves the choice of mailbox to the recipient's address, so one rule set serves the
// first two tests and the outcome turns on the configuration and --recipient.
const char kStarRules[] = "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = *\n";

// There is no To: field: the recipient comes from the command line alone.
const char kMessage[] = "From: carol@remote.test\r\nSubject: hi\r\n\r\nbody\r\n";

// Every message file below a directory of the site, as "relative path", sorted.
std::vector<std::string> Stored(const Site& site, const std::string& relative) {
  std::vector<std::string> found;
  const fs::path root = site.dir().At(relative);
  // Iterating over a directory that does not exist throws; here it counts as nothing stored.
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so the empty new, cur and tmp that a test makes beforehand do not
    // show in the list.
    if (!entry.is_regular_file()) continue;
    std::string path = fs::relative(entry.path(), root).string();
    if (path.find("/new/") != std::string::npos) path = path.substr(0, path.find("/new/") + 5) + "*";
    found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(SubaddressE2e, ASubaddressReachesItsUserOrTheUsersExistingFolder) {
  struct Case {
    // More than a label: a name with "folder" in lower case makes the loop below create joe's
    // folder first.
    const char* name;
    const char* config;
    const char* recipient;
    int code;           // under EXITCODES = SYSEXITS
    // When code is 0 the message's own entry must come last, because the log check reads back().
    std::vector<std::string> stored;  // below mail/
  };
  // 67 is EX_NOUSER of sysexits. In "joe-x+y" with delimiters "+-" the split falls at "-", the
  // first in the address rather than the first configured; a split at "+" would leave the unknown
  // user joe-x.
  const std::vector<Case> cases = {
      {"no delimiter: an unknown user", "", "joe+lists@localhost", 67, {}},
      {"+: the user", "RECIPIENTDELIMITER = +\n", "joe+lists@localhost", 0, {"joe/new/*"}},
      {"the letter case of USERS", "RECIPIENTDELIMITER = +\n", "JOE+lists@localhost", 0, {"joe/new/*"}},
      {"several: the first that occurs splits", "RECIPIENTDELIMITER = +-\n", "joe-x+y@localhost", 0,
       {"joe/new/*"}},
      {"an entry of its own comes first", "RECIPIENTDELIMITER = +\nUSERS = joe+lists\n", "joe+lists@localhost", 0,
       {"joe+lists/new/*"}},
      {"an unknown user stays unknown", "RECIPIENTDELIMITER = +\n", "zed+lists@localhost", 67, {}},
      {"nothing before the delimiter", "RECIPIENTDELIMITER = +\n", "+joe@localhost", 67, {}},
      {"DETAILFOLDER: the existing folder, whatever its letter case", "RECIPIENTDELIMITER = +\nDETAILFOLDER = YES\n",
       "joe+lists@localhost", 0, {"joe/.Lists/maildirfolder", "joe/.Lists/new/*"}},
      {"DETAILFOLDER: no folder is made", "RECIPIENTDELIMITER = +\nDETAILFOLDER = YES\n", "joe+other@localhost", 0,
       {"joe/.Lists/maildirfolder", "joe/new/*"}},
      {"DETAILFOLDER: a detail that would climb out is no folder",
       "RECIPIENTDELIMITER = +\nDETAILFOLDER = YES\n", "joe+.Lists@localhost", 0,
       {"joe/.Lists/maildirfolder", "joe/new/*"}},
      {"without DETAILFOLDER the folder is not used", "RECIPIENTDELIMITER = +\n", "joe+lists@localhost", 0,
       {"joe/.Lists/maildirfolder", "joe/new/*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(std::string("POP3TYPE = MAILDIR\nUSERS = joe\nEXITCODES = SYSEXITS\nLOGDETAIL = YES\n") + c.config);
    site.WriteRules(kStarRules);
    if (std::string(c.name).find("folder") != std::string::npos) {
      for (const char* dir : {"mail/joe/new", "mail/joe/cur", "mail/joe/tmp", "mail/joe/.Lists/new",
                              "mail/joe/.Lists/cur", "mail/joe/.Lists/tmp"}) {
        fs::create_directories(site.dir().At(dir));
      }
      // This marker is a regular file, so Stored lists it even in the rows whose message goes to
      // joe's own mailbox.
      site.dir().Write("mail/joe/.Lists/maildirfolder", "");
    }
    ProcessResult r = site.Run({std::string("--recipient=") + c.recipient, "Main"}, kMessage);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(Stored(site, "mail"), c.stored);
    if (c.code == 0) {
      // The log names the address as it came, beside the mailbox it reached.
      const std::string log = site.LogTexts();
      // The line end right after the address proves that nothing was cut off or added.
      EXPECT_NE(log.find(std::string(" To=") + c.recipient + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find("Dest=Mailbox:" + site.MailDir() + c.stored.back().substr(0, c.stored.back().size() - 1)),
                std::string::npos)
          << log;
    }
  }
}

// The trace says why a subaddress or a folder reached its mailbox.
TEST(SubaddressE2e, TheTraceShowsTheMailboxASubaddressCameTo) {
  Site site("POP3TYPE = MAILDIR\nUSERS = joe\nRECIPIENTDELIMITER = +\nDETAILFOLDER = YES\n");
  site.WriteRules(kStarRules);
  // The folder is spelled Lists and the detail lists: the trace must show the existing folder's
  // spelling.
  fs::create_directories(site.dir().At("mail/joe/.Lists/new"));
  const std::string message = site.WriteMessage("a.msg", kMessage);
  ProcessResult r = site.Run({"--trace", "--recipient=joe+lists@localhost", "Main", message});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("      subaddress joe+lists: no USERS entry of its own; RECIPIENTDELIMITER \"+\", "
                       "DETAILFOLDER: the user's folder -> mailbox joe/Lists\n"),
            std::string::npos)
      << r.out;
  r = site.Run({"--trace", "--recipient=joe+none@localhost", "Main", message});
  EXPECT_NE(r.out.find("      subaddress joe+none: no USERS entry of its own; RECIPIENTDELIMITER \"+\", "
                       "DETAILFOLDER: the user has no such folder -> mailbox joe\n"),
            std::string::npos)
      << r.out;
}

// A folder target needs only its user in USERS; a folder part that would
// leave the user's mailbox is an unknown user as before.
TEST(SubaddressE2e, AFolderTargetOfAKnownUserNeedsNoEntryOfItsOwn) {
  struct Case {
    const char* target;
    int code;
    std::vector<std::string> stored;
  };
  // A slash inside the folder part becomes a dot on disk, so JOE/Lists/Old is stored in
  // joe/.Lists.Old. Refusals end with 1 here, as this site sets no EXITCODES.
  const std::vector<Case> cases = {
      {"joe/Lists", 0, {"joe/.Lists/maildirfolder", "joe/.Lists/new/*"}},
      {"JOE/Lists/Old", 0, {"joe/.Lists.Old/maildirfolder", "joe/.Lists.Old/new/*"}},
      {"joe/../zed", 1, {}},
      {"joe/.hidden", 1, {}},
      {"joe//x", 1, {}},
      {"zed/Lists", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Site site("POP3TYPE = MAILDIR\nUSERS = joe\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ") + c.target + "\n");
    // No folder is made beforehand: unlike a subaddress, a folder target creates its folder,
    // marker included.
    fs::create_directories(site.dir().At("mail/joe/new"));
    ProcessResult r = site.Run({"--recipient=joe@localhost", "Main"}, kMessage);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    std::vector<std::string> stored = Stored(site, "mail");
    // The star from Stored lets this exact value match whatever file name the report got.
    std::erase(stored, "postmaster/new/*");  // the report of an unknown user
    EXPECT_EQ(stored, c.stored);
  }
}

}  // namespace
}  // namespace pv::test
