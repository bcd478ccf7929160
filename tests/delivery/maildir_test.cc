// The MAILDIR layout: where a message appears and under which name, what it
// holds, its folders, and that nothing is seen before the commit or left
// behind after a failure.
#include "delivery/maildir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "delivery/mailbox.h"
#include "frame/fatal.h"
#include "support/directory_names.h"
#include "support/fatal_of.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::FatalOf;

class MaildirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("mail");
    dir_.MakeDirectory("spool");
    run_.settings.maildir = dir_.At("mail/");
    run_.settings.spooldir = dir_.At("spool/");
    run_.settings.pop3type = kMaildir;
    run_.run_id = "77-0000ABCD";
  }

  void Deliver(const std::string& mailbox, const std::string& bytes, bool has_from_line = false) {
    const std::string copy = dir_.At("copy");
    test::WriteFile(copy, bytes);
    DeliverToMailbox(run_, mailbox, copy, has_from_line, "joe@x.test");
  }

  // The names in a directory below the test directory, sorted.
  std::vector<std::string> Names(const std::string& relative) const { return test::SortedNames(dir_.At(relative)); }

  // The messages in a Maildir's new/, each checked for the name of its
  // size; sorted.
  std::vector<std::string> NewMessages(const std::string& maildir) const {
    std::vector<std::string> messages;
    const std::regex name("[0-9]+\\.M[0-9]{1,6}P" + std::to_string(getpid()) + "R[0-9]+\\.[^/:]+,S=([0-9]+)");
    for (const std::string& file : Names(maildir + "/new")) {
      std::smatch m;
      const std::string bytes = dir_.Read(maildir + "/new/" + file);
      EXPECT_TRUE(std::regex_match(file, m, name)) << file;
      if (m.size() == 2) {
        EXPECT_EQ(m[1].str(), std::to_string(bytes.size())) << file;
      }
      messages.push_back(bytes);
    }
    std::sort(messages.begin(), messages.end());
    return messages;
  }

  unsigned Mode(const std::string& relative) const {
    struct stat st;
    return stat(dir_.At(relative).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  test::TempDir dir_;
  pv::Run run_;
};

TEST_F(MaildirTest, AMessageAppearsInNewUnderItsUniqueNameAndSize) {
  const mode_t saved = umask(0);
  Deliver("joe", "Subject: one\r\n\r\nFrom the top\r\n");
  umask(saved);
  Deliver("joe", "Subject: two\n\nno end");
  Deliver("joe", "");
  EXPECT_EQ(Names("mail/joe"), (std::vector<std::string>{"cur", "new", "tmp"}));
  for (const char* sub : {"mail/joe", "mail/joe/tmp", "mail/joe/new", "mail/joe/cur"}) EXPECT_EQ(Mode(sub), 0700u) << sub;
  EXPECT_EQ(NewMessages("mail/joe"),
            (std::vector<std::string>{"", "Subject: one\r\n\r\nFrom the top\r\n", "Subject: two\n\nno end"}));
  for (const std::string& file : Names("mail/joe/new")) EXPECT_EQ(Mode("mail/joe/new/" + file), 0600u);
  EXPECT_EQ(Names("mail/joe/tmp"), std::vector<std::string>{});
  EXPECT_EQ(Names("mail/joe/cur"), std::vector<std::string>{});
}

// The envelope line an mbox needs is no part of a Maildir message; the
// "From " lines after it are the message's own.
TEST_F(MaildirTest, AnEnvelopeLineAtTheStartIsLeftOut) {
  const struct {
    const char* what;
    std::string bytes;
    std::string stored;
  } cases[] = {
      {"CR LF", "From a@b Mon Dec  7 09:05:03 2026\r\nS: x\r\n\r\nFrom here\r\n", "S: x\r\n\r\nFrom here\r\n"},
      {"LF", "From a@b Mon Dec  7 09:05:03 2026\nS: x\n", "S: x\n"},
      {"bare CR", "From a@b x\rS: x\r", "S: x\r"},
      {"nothing else", "From a@b x", ""},
      {"From: is a header field", "From: a@b\r\nS: x\r\n", "From: a@b\r\nS: x\r\n"},
      {"no sender, no envelope", "From \r\nS: x\r\n", "From \r\nS: x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.At("mail/joe"));
    Deliver("joe", c.bytes, true);
    EXPECT_EQ(NewMessages("mail/joe"), std::vector<std::string>{c.stored});
    // Written into the entry piece by piece, as a report is, the same.
    std::filesystem::remove_all(dir_.At("mail/joe"));
    {
      MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#27", "#27/b");
      for (char byte : c.bytes) entry.file().Write(std::string_view(&byte, 1));
      entry.Commit();
    }
    EXPECT_EQ(NewMessages("mail/joe"), std::vector<std::string>{c.stored});
    EXPECT_EQ(Names("spool"), std::vector<std::string>{});
  }
}

TEST_F(MaildirTest, AMailboxWithASlashIsAMaildirPlusPlusFolder) {
  Deliver("joe/Lists", "S: a\n");
  Deliver("joe/A/B", "S: b\n");
  EXPECT_EQ(Names("mail/joe"), (std::vector<std::string>{".A.B", ".Lists", "cur", "new", "tmp"}));
  EXPECT_EQ(Names("mail/joe/.Lists"), (std::vector<std::string>{"cur", "maildirfolder", "new", "tmp"}));
  EXPECT_EQ(NewMessages("mail/joe/.Lists"), std::vector<std::string>{"S: a\n"});
  EXPECT_EQ(NewMessages("mail/joe/.A.B"), std::vector<std::string>{"S: b\n"});
  EXPECT_EQ(NewMessages("mail/joe"), std::vector<std::string>{});
  EXPECT_EQ(dir_.Read("mail/joe/.Lists/maildirfolder"), "");
}

// Until the commit the message is in tmp/ under the run's hidden name, and
// readers, who look in new/ and cur/, see nothing; a rollback leaves tmp/
// empty.
TEST_F(MaildirTest, NothingIsSeenBeforeTheCommitAndNothingIsLeftByARollback) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    std::filesystem::remove_all(dir_.At("mail/joe"));
    {
      MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#13", "#13/b");
      entry.Write("S: x\r\n\r\nbody\r\n");
      EXPECT_EQ(Names("mail/joe/new"), std::vector<std::string>{});
      const std::vector<std::string> tmp = Names("mail/joe/tmp");
      ASSERT_EQ(tmp.size(), 1u);
      EXPECT_EQ(tmp[0].rfind(".pv-77-0000ABCD-", 0), 0u) << tmp[0];
      if (commit) entry.Commit("#16");
    }
    EXPECT_EQ(Names("mail/joe/tmp"), std::vector<std::string>{});
    EXPECT_EQ(NewMessages("mail/joe"), commit ? std::vector<std::string>{"S: x\r\n\r\nbody\r\n"}
                                              : std::vector<std::string>{});
  }
}

TEST_F(MaildirTest, AMaildirThatIsALinkGetsNoMail) {
  dir_.MakeDirectory("outside");
  ASSERT_EQ(symlink(dir_.At("outside").c_str(), dir_.At("mail/joe").c_str()), 0);
  FatalExit e = FatalOf([&] { Deliver("joe", "S: x\n"); });
  EXPECT_EQ(e.log_text, "FATAL ERROR: Cannot create a unique file in " + dir_.At("mail/joe/"));
  EXPECT_EQ(Names("outside"), std::vector<std::string>{});
}

TEST_F(MaildirTest, WithoutMaildirTheRunEndsAtOnce) {
  run_.settings.maildir = dir_.At("nomail/");
  FatalExit e = FatalOf([&] { Deliver("joe", "S: x\n"); });
  EXPECT_EQ(e.log_text, "FATAL ERROR: Invalid path: " + dir_.At("nomail/joe/tmp/"));
  EXPECT_FALSE(dir_.Exists("nomail"));
}

}  // namespace
}  // namespace pv
