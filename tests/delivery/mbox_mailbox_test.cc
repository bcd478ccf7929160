// The MBOX layout in its mailbox: the bytes as stored, the dotlock beside the
// file, and what a report written straight into it becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "delivery/dot_lock.h"
#include "delivery/mailbox.h"
#include "frame/fatal.h"
#include "support/directory_names.h"
#include "support/fatal_of.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::FatalOf;

const std::regex kAsctime("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");

// The bytes with the date of every envelope line shown as "<date>".
std::string Masked(const std::string& bytes) {
  return std::regex_replace(bytes, std::regex("(^|\n)(From [^ \n]+ )[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"),
                            "$1$2<date>\n");
}

class MboxMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("mail");
    dir_.MakeDirectory("spool");
    run_.settings.maildir = dir_.At("mail/");
    run_.settings.spooldir = dir_.At("spool/");
    run_.settings.pop3type = kMbox;
  }

  void Deliver(const std::string& bytes, bool has_from_line = false, const std::string& sender = "joe@x.test") {
    const std::string copy = dir_.At("copy");
    test::WriteFile(copy, bytes);
    DeliverToMailbox(run_, "joe", copy, has_from_line, sender);
  }

  // The names in a directory below the test directory, sorted.
  std::vector<std::string> Names(const std::string& relative) const { return test::SortedNames(dir_.At(relative)); }

  test::TempDir dir_;
  pv::Run run_;
};

TEST_F(MboxMailboxTest, MessagesAreStoredInTheMboxForm) {
  Deliver("Subject: one\r\n\r\nFrom the top:\r\n>From the middle\r\nend\r\n");
  Deliver("From alice@y.test Mon Dec  7 09:05:03 2026\r\nSubject: two\r\n\r\nno end", true);
  Deliver("Subject: three\n\nFrom bob@z.test Mon Dec  7 09:05:03 2026\n", false, "");
  EXPECT_EQ(Masked(dir_.Read("mail/joe")),
            "From joe@x.test <date>\nSubject: one\n\n>From the top:\n>>From the middle\nend\n\n"
            "From alice@y.test <date>\nSubject: two\n\nno end\n\n"
            "From MAILER-DAEMON <date>\nSubject: three\n\n>From bob@z.test Mon Dec  7 09:05:03 2026\n\n");
  EXPECT_EQ(Names("mail"), std::vector<std::string>{"joe"}) << "a lock or a staging file was left";
  EXPECT_EQ(Names("spool"), std::vector<std::string>{});
}

// A file that another program left without its last empty line gets the
// line ends it lacks, so that the new envelope line starts a message.
// The dotlock and the tail record are names of the delivery's own making:
// a MAILDIR of many mailboxes is not searched for them.
TEST_F(MboxMailboxTest, ADeliveryReadsNoDirectoryForItsLockOrRecord) {
  Deliver("S: first\n");
  for (int i = 0; i < 50; ++i) dir_.Write("mail/user" + std::to_string(i), "");
  const uint64_t before = os::DirectoryReads();
  Deliver("S: second\n");
  EXPECT_EQ(os::DirectoryReads(), before);
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "From joe@x.test <date>\nS: first\n\nFrom joe@x.test <date>\nS: second\n\n");
}

TEST_F(MboxMailboxTest, AMailboxWithoutItsLastEmptyLineGetsIt) {
  const struct {
    const char* before;
    const char* lead;
  } cases[] = {{"From a b\nX: y\n\nbody", "\n\n"}, {"From a b\nX: y\n\nbody\n", "\n"},
               {"From a b\nX: y\n\nbody\n\n", ""}, {"\n", "\n"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    dir_.Write("mail/joe", c.before);
    Deliver("S: x\n\nb\n");
    EXPECT_EQ(Masked(dir_.Read("mail/joe")), std::string(c.before) + c.lead + "From joe@x.test <date>\nS: x\n\nb\n\n");
  }
}

// A report writes its own bytes into the entry (CR LF lines and this
// program's envelope line): they are stored in the mbox form at the commit,
// and nothing of them is left in the spool directory either way.
TEST_F(MboxMailboxTest, BytesWrittenIntoTheEntryAreStoredInTheMboxForm) {
  dir_.Write("mail/joe", "From a b\nX: y\n\nold\n\n");
  {
    MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#27", "#27/b");
    entry.file().Write("From Postvane Mon Dec 07 09:05:03 2026\r\nSubject: report\r\n\r\nFrom here\r\n");
    entry.Commit();
  }
  EXPECT_EQ(Masked(dir_.Read("mail/joe")),
            "From a b\nX: y\n\nold\n\nFrom Postvane <date>\nSubject: report\n\n>From here\n\n");
  {
    MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#27", "#27/b");
    entry.file().Write("Subject: never committed\r\n");
    EXPECT_EQ(Names("spool").size(), 1u);
  }
  EXPECT_EQ(Masked(dir_.Read("mail/joe")),
            "From a b\nX: y\n\nold\n\nFrom Postvane <date>\nSubject: report\n\n>From here\n\n");
  EXPECT_EQ(Names("spool"), std::vector<std::string>{});
  EXPECT_EQ(Names("mail"), std::vector<std::string>{"joe"});
}

// ------------------------------------------------------------ the dotlock

TEST_F(MboxMailboxTest, TheDotlockIsHeldFromTheOpeningToTheCommitOrTheRollback) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    {
      MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#13", "#13/b");
      EXPECT_TRUE(dir_.Exists("mail/joe.lock"));
      entry.Write("S: x\n\nb\n");
      if (commit) entry.Commit("#16");
      EXPECT_EQ(dir_.Exists("mail/joe.lock"), !commit);
    }
    EXPECT_FALSE(dir_.Exists("mail/joe.lock"));
  }
}

// A delivery waits while another program holds the dotlock, and appends
// the moment it is let go.
TEST_F(MboxMailboxTest, ALiveDotlockIsWaitedFor) {
  dir_.Write("mail/joe", "");
  dir_.Write("mail/joe.lock", "");
  std::string seen_while_held = "unread";
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    seen_while_held = dir_.Read("mail/joe");
    std::filesystem::remove(dir_.At("mail/joe.lock"));
  });
  const auto start = std::chrono::steady_clock::now();
  Deliver("S: x\n\nb\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_EQ(seen_while_held, "") << "written while the lock was held";
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "From joe@x.test <date>\nS: x\n\nb\n\n");
  EXPECT_FALSE(dir_.Exists("mail/joe.lock"));
}

TEST_F(MboxMailboxTest, ALockUnchangedForFiveMinutesIsTakenOver) {
  dir_.Write("mail/joe.lock", "");
  struct timeval old[2] = {};
  gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= static_cast<time_t>(kStaleDotLockSeconds + 1);
  old[1] = old[0];
  ASSERT_EQ(utimes(dir_.At("mail/joe.lock").c_str(), old), 0);
  const auto start = std::chrono::steady_clock::now();
  Deliver("S: x\n\nb\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "From joe@x.test <date>\nS: x\n\nb\n\n");
  EXPECT_FALSE(dir_.Exists("mail/joe.lock"));
}

TEST_F(MboxMailboxTest, ALockHeldLongerThanTheWaitEndsTheRun) {
  dir_.Write("mail/joe.lock", "");
  DeliveryRetry quick;
  quick.attempts = 2;
  quick.wait_ms = 20;
  quick.random_ms = 1;
  DotLock lock;
  FatalExit e = FatalOf([&] { lock.Take(run_, dir_.At("mail/joe"), quick); });
  EXPECT_EQ(e.log_text, "FATAL ERROR: Cannot open file (7) " + dir_.At("mail/joe.lock") + ". Code=32");
  EXPECT_TRUE(dir_.Exists("mail/joe.lock")) << "another's lock was removed";
}

// What a lock found holds decides whether it is waited for: a lock of this
// host whose taker is gone is taken over at once, any other young one is
// waited for; a lock taken holds this process's id and host name.
TEST_F(MboxMailboxTest, ALockWhoseTakerIsGoneOnThisHostIsTakenOverAtOnce) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // A process id that no process has: one of a child that has ended.
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended) + ":" + host + "\n";
  const std::string live = std::to_string(getpid()) + ":" + host + "\n";
  struct Case {
    const char* what;
    std::string text;
    bool taken_over;
  } cases[] = {
      {"taker gone, this host", dead, true},
      {"taker running, this host", live, false},
      {"taker gone, another host", std::to_string(ended) + ":elsewhere.test\n", false},
      {"no process id", "", false},
      {"no line end", dead.substr(0, dead.size() - 1), false},
      {"a process id of zero", std::string("0:") + host + "\n", false},
  };
  DeliveryRetry quick;
  quick.attempts = 1;
  quick.wait_ms = 20;
  quick.random_ms = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("mail/joe.lock", c.text);
    DotLock lock;
    if (c.taken_over) {
      EXPECT_TRUE(lock.Take(run_, dir_.At("mail/joe"), quick));
      EXPECT_EQ(dir_.Read("mail/joe.lock"), std::to_string(getpid()) + ":" + host + "\n");
      lock.Release();
      EXPECT_FALSE(dir_.Exists("mail/joe.lock"));
    } else {
      FatalOf([&] { lock.Take(run_, dir_.At("mail/joe"), quick); });
      EXPECT_EQ(dir_.Read("mail/joe.lock"), c.text) << "another's lock was changed";
    }
  }
  // A mail reader that takes the lock by a hard link: for a moment the lock
  // has a second name. It is waited for, whatever it holds.
  std::filesystem::remove(dir_.At("mail/joe.lock"));
  dir_.Write("mail/reader-tmp", dead);
  ASSERT_EQ(link(dir_.At("mail/reader-tmp").c_str(), dir_.At("mail/joe.lock").c_str()), 0);
  DotLock lock;
  FatalOf([&] { lock.Take(run_, dir_.At("mail/joe"), quick); });
  EXPECT_EQ(dir_.Read("mail/joe.lock"), dead);
}

// A mailbox directory where this process may not create files (as
// /var/mail is for a user outside its group): the mailbox's own lock
// stands alone and the delivery goes ahead.
TEST_F(MboxMailboxTest, WithoutTheRightToMakeADotlockTheDeliveryGoesAhead) {
  const std::string copy = dir_.At("copy");
  test::WriteFile(copy, "S: x\n\nb\n");
  dir_.Write("mail/joe", "");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root, a user who owns the mailbox file but not the directory;
    // otherwise a directory without write permission.
    if (geteuid() == 0) {
      if (chmod(dir_.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0666) != 0 ||
          chown(dir_.At("mail/joe").c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(4);
      }
    } else if (chmod(dir_.At("mail").c_str(), 0555) != 0) {
      _exit(4);
    }
    int code = 0;
    try {
      DeliverToMailbox(run_, "joe", copy, false, "joe@x.test");
    } catch (const FatalExit& e) {
      fprintf(stderr, "%s\n", e.log_text.c_str());
      code = 1;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(dir_.At("mail").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 4) << "could not take the right to make files away";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "From joe@x.test <date>\nS: x\n\nb\n\n");
  EXPECT_EQ(Names("mail"), std::vector<std::string>{"joe"});
}

}  // namespace
}  // namespace pv
