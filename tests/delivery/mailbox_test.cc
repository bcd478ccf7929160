/*
 * Delivers messages through DeliverToMailbox into a temporary mail directory and compares the
 * resulting bytes for the mailbox layouts. The fixture's run_ carries the settings that choose the
 * layout and the random generator that names and waits are drawn from, so tests change the one and
 * compare copies of the other. Envelope lines contain the current time and are masked before
 * comparison. Tests that need a lock holder, a signal, a size limit or competing writers fork
 * children, which leave through _exit and report by exit code, while the parent inspects the
 * files.
 */
#include "delivery/mailbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/directory_names.h"
#include "support/fatal_of.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::FatalOf;

// Held as a std::string so that it can be joined with literals in the expected texts.
const std::string kSep(kUupcSeparator);
// Checks the form of the line, not the time in it: "From Postvane Mon Dec 07 09:05:03 2026" with
// CR LF fits. The day has two digits with a leading zero.
const std::regex kEnvelope(
    "From Postvane [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n");
// A number of one to eight digits without leading zeros: 0.MSG and 12345678.MSG fit, 012.MSG does
// not.
const std::regex kMessageFileName("[1-9][0-9]{0,7}\\.MSG|0\\.MSG");

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDirectory("mail");
    // The trailing slash belongs to the setting, as the mailbox name is added right behind it.
    run_.settings.maildir = dir_.At("mail/");
  }

  // Puts the message beside mail/, not in it, so that listings and snapshots of mail/ do not show
  // it. The counter gives each copy a new name, so an earlier one is not overwritten.
  std::string WorkingCopy(const std::string& bytes) {
    std::string path = dir_.At("copy" + std::to_string(copies_++));
    test::WriteFile(path, bytes);
    return path;
  }

  // hasFromLine tells the delivery that the bytes already begin with a From line. No envelope is
  // then put in front of them.
  void Deliver(const std::string& mailbox, const std::string& bytes, bool hasFromLine = false) {
    DeliverToMailbox(run_, mailbox, WorkingCopy(bytes), hasFromLine);
  }


  // The bytes with every envelope line of this program shown as "<From>".
  static std::string Masked(const std::string& bytes) {
    return std::regex_replace(bytes, kEnvelope, "<From>");
  }

  // The names in a directory below the test directory, sorted.
  std::vector<std::string> Names(const std::string& relative) const { return test::SortedNames(dir_.At(relative)); }

  // The masked contents of the ".MSG" files of a directory mailbox, sorted;
  // every name must have the ".MSG" form.
  std::vector<std::string> MessageFiles(const std::string& relative) const {
    std::vector<std::string> contents;
    for (const std::string& name : Names(relative)) {
      EXPECT_TRUE(std::regex_match(name, kMessageFileName)) << name;
      contents.push_back(Masked(dir_.Read(relative + "/" + name)));
    }
    // File names are drawn at random, so their order says nothing about the order of delivery.
    // Sorting by content makes the result comparable.
    std::sort(contents.begin(), contents.end());
    return contents;
  }

  test::TempDir dir_;
  // Lives as long as one test, so settings and the state of the random generator carry over from
  // one Deliver call to the next within it.
  pv::Run run_;
  int copies_ = 0;
};

// ------------------------------------------------------------ layouts

struct SingleFileCase {
  const char* what;
  int type;
  // The MAILEXT setting. The POP3D case that sets it expects the file name without it.
  const char* ext;
  const char* file;    // the mailbox file below mail/
  const char* before;  // nullptr: the file does not exist
  // Points into strings owned by the test, which therefore have to outlive the table of cases.
  const char* message;
  bool has_from;
  // The whole file after the delivery, with added envelopes masked as "<From>".
  std::string expected;
};

// A blank pair, CR LF CR LF, goes in front of a new entry only when the file already holds bytes;
// a file that is empty or missing gets none. UUPC entries then start with the separator, also when
// the message brings its own From line.
TEST_F(MailboxTest, SingleFileLayoutsGetTheirLeadingBytes) {
  const std::string m = "Subject: a\r\n\r\nbody\r\n";
  // The sender and the space-padded day keep this line from matching kEnvelope, so Masked leaves
  // it as it is.
  const std::string own = "From x@y.org Mon Dec  7 09:05:03 2026\r\nSubject: b\r\n\r\nb\r\n";
  const SingleFileCase cases[] = {
      {"POP3D new", kPop3d, "", "joe", nullptr, m.c_str(), false, "<From>" + m},
      {"POP3D empty", kPop3d, "", "joe", "", m.c_str(), false, "<From>" + m},
      {"POP3D holding a message", kPop3d, "", "joe", "OLD", m.c_str(), false,
       "OLD\r\n\r\n<From>" + m},
      {"POP3D ignores MAILEXT", kPop3d, ".MBX", "joe", "OLD", m.c_str(), false,
       "OLD\r\n\r\n<From>" + m},
      {"POP3D own From line", kPop3d, "", "joe", "OLD", own.c_str(), true, "OLD\r\n\r\n" + own},
      {"POP3D empty working copy", kPop3d, "", "joe", "OLD", "", false, "OLD\r\n\r\n<From>"},
      {"UUPC new", kUupcExt, ".MBX", "joe.MBX", nullptr, m.c_str(), false, kSep + "<From>" + m},
      {"UUPC empty", kUupcExt, ".MBX", "joe.MBX", "", m.c_str(), false, kSep + "<From>" + m},
      {"UUPC holding a message", kUupcExt, ".MBX", "joe.MBX", "OLD", m.c_str(), false,
       "OLD\r\n\r\n" + kSep + "<From>" + m},
      {"UUPC without MAILEXT", kUupcExt, "", "joe", "OLD", m.c_str(), false,
       "OLD\r\n\r\n" + kSep + "<From>" + m},
      {"UUPC own From line", kUupcExt, "", "joe", nullptr, own.c_str(), true, kSep + own},
      {"UUPC empty working copy", kUupcExt, "", "joe", nullptr, "", false, kSep + "<From>"},
  };
  for (const SingleFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.At("mail"));
    dir_.MakeDirectory("mail");
    if (c.before != nullptr) dir_.Write(std::string("mail/") + c.file, c.before);
    run_.settings.pop3type = c.type;
    run_.settings.mailext = c.ext;

    Deliver("joe", c.message, c.has_from);

    // The exact name shows whether the extension was applied: joe.MBX for UUPC with MAILEXT set,
    // but plain joe for POP3D with the same setting.
    EXPECT_EQ(Names("mail"), std::vector<std::string>{c.file});
    EXPECT_EQ(Masked(dir_.Read(std::string("mail/") + c.file)), c.expected);
  }
}

TEST_F(MailboxTest, DirectoryLayoutsAddOneFilePerMessage) {
  const std::string own = "From x@y.org Mon Dec  7 09:05:03 2026\r\nSubject: b\r\n\r\nb\r\n";
  for (int type : {kOs2Pops, kWeasel}) {
    SCOPED_TRACE(type);
    std::filesystem::remove_all(dir_.At("mail"));
    dir_.MakeDirectory("mail");
    run_.settings.pop3type = type;

    // The first delivery has to make the mailbox directory itself, as mail/ is empty at this
    // point.
    Deliver("joe", "Subject: a\r\n\r\nfirst\r\n");
    EXPECT_EQ(Names("mail"), std::vector<std::string>{"joe"}) << "the directory was not made";
    Deliver("joe", own, true);
    // An empty message still makes a file, which holds nothing but the envelope line.
    Deliver("joe", "");

    std::vector<std::string> expected = {"<From>", "<From>Subject: a\r\n\r\nfirst\r\n", own};
    // Sorted the same way as the result of MessageFiles, so the literal order above does not
    // matter.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(MessageFiles("mail/joe"), expected);
  }
}

TEST_F(MailboxTest, ExistingNamesAreFoundWhateverTheirCaseNewOnesKeepTheirs) {
  run_.settings.pop3type = kPop3d;
  dir_.Write("mail/joe", "OLD");
  // JOE has to land in the existing joe, while Ann has no match in any letter case and is created
  // as written.
  Deliver("JOE", "m");
  Deliver("Ann", "n");
  EXPECT_EQ(Names("mail"), (std::vector<std::string>{"Ann", "joe"}));
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "OLD\r\n\r\n<From>m");

  // The same rule for a layout where the mailbox is a directory: the name is matched there, and
  // the message becomes a file inside it.
  std::filesystem::remove_all(dir_.At("mail"));
  dir_.MakeDirectory("mail/joe");
  run_.settings.pop3type = kWeasel;
  Deliver("JOE", "m");
  Deliver("Ann", "n");
  EXPECT_EQ(Names("mail"), (std::vector<std::string>{"Ann", "joe"}));
  EXPECT_EQ(MessageFiles("mail/joe"), std::vector<std::string>{"<From>m"});
  EXPECT_EQ(MessageFiles("mail/Ann"), std::vector<std::string>{"<From>n"});
}

// ------------------------------------------------------------ missing MAILDIR

TEST_F(MailboxTest, DirectoryMailboxWithoutMaildirIsAnInvalidPathAtOnce) {
  run_.settings.maildir = dir_.At("nomail/");
  for (int type : {kOs2Pops, kWeasel}) {
    run_.settings.pop3type = type;
    // A copy of the generator taken before the delivery. If the delivery draws nothing, the copy
    // and the original still give the same next number.
    Random before = run_.random;
    FatalExit e = FatalOf([&] { Deliver("joe", "m"); });
    EXPECT_EQ(e.log_text, "FATAL ERROR: Invalid path: " + dir_.At("nomail/joe/"));
    // The message's name is drawn only once its bytes are written: none is.
    EXPECT_EQ(Random(run_.random).Next(), before.Next()) << "a candidate was drawn";
  }
  // Neither layout may make the missing mail directory on its own; only the mailbox below it is
  // made on demand.
  EXPECT_FALSE(dir_.Exists("nomail"));
}

TEST_F(MailboxTest, SingleFileMailboxWithoutMaildirFailsAfterTwentyAttempts_Slow) {
  run_.settings.maildir = dir_.At("nomail/");
  run_.settings.pop3type = kPop3d;
  Random before = run_.random;
  FatalExit e = FatalOf([&] { Deliver("joe", "m"); });
  EXPECT_EQ(e.log_text, "FATAL ERROR: Cannot open file (7) " + dir_.At("nomail/joe") + ". Code=3");
  // Each failed attempt is followed by a wait that draws one number. Advancing the old copy by
  // twenty must therefore bring it level with the run's generator; nineteen or twenty-one waits
  // would leave the two apart.
  for (int i = 0; i < 20; ++i) before.Next();
  EXPECT_EQ(Random(run_.random).Next(), before.Next()) << "not 20 waits";
  EXPECT_FALSE(dir_.Exists("nomail"));
}

// ------------------------------------------------------------ all or nothing

struct LayoutCase {
  const char* what;
  int type;
  const char* ext;
};

// Covers mailboxes that are one growing file as well as those with a file per message, since
// undoing a failed delivery means cutting back in the one and removing a file in the other.
const LayoutCase kLayouts[] = {
    {"POP3D", kPop3d, ""},
    {"UUPC_EXT", kUupcExt, ".MBX"},
    {"WEASEL", kWeasel, ""},
    {"MBOX", kMbox, ""},
    {"MAILDIR", kMaildir, ""},
};

// Every file and directory below mail/, with the bytes of the files.
std::map<std::string, std::string> Snapshot(const test::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.At("mail"))) {
    std::string relative = entry.path().string().substr(dir.path().size());
    // Directories get a marker in place of bytes, so that one left behind or removed also shows up
    // as a difference.
    files[relative] = entry.is_regular_file() ? test::ReadFile(entry.path().string()) : "<dir>";
  }
  return files;
}

TEST_F(MailboxTest, MissingWorkingCopyLeavesTheMailboxAsItWas) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.At("mail"));
    dir_.MakeDirectory("mail");
    run_.settings.pop3type = c.type;
    run_.settings.mailext = c.ext;
    // A good delivery comes first, so that the snapshot already contains the directories and files
    // a layout makes on first use. Any difference afterwards is due to the failed delivery.
    Deliver("joe", "Subject: first\r\n\r\nbody\r\n");
    auto before = Snapshot(dir_);

    FatalExit e = FatalOf([&] { DeliverToMailbox(run_, "joe", dir_.At("gone"), false); });
    // rfind with position 0 tests for a prefix, which leaves the error code at the end open.
    EXPECT_EQ(e.log_text.rfind("FATAL ERROR: File error at #14. Code=", 0), 0u) << e.log_text;
    EXPECT_EQ(Snapshot(dir_), before);
  }
}

// A write that fails part-way through the copy (the file size limit of a
// child process) is undone as well.
TEST_F(MailboxTest, FailureInTheMiddleOfTheCopyLeavesTheMailboxAsItWas) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\r\n";
  // Written once, before any child sets its limit, as the limit would stop this file from being
  // written too.
  const std::string copy = WorkingCopy("Subject: big\r\n\r\n" + big);
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.At("mail"));
    dir_.MakeDirectory("mail");
    run_.settings.pop3type = c.type;
    run_.settings.mailext = c.ext;
    Deliver("joe", "Subject: first\r\n\r\nbody\r\n");
    auto before = Snapshot(dir_);

    // The limit is set in a child because lowering the hard limit cannot be undone without
    // privileges, and it would hamper the rest of the tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default this signal kills the process that exceeds the limit. Ignored, it lets the
      // write fail with an error that the delivery has to handle.
      signal(SIGXFSZ, SIG_IGN);
      // The message has more than 300000 bytes and the mailbox before it very few, so the write
      // breaks off after roughly half of the copy.
      struct rlimit limit = {150000, 150000};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Stays 2 if no error is thrown, which the parent reports as a delivery that wrongly
      // succeeded.
      int code = 2;
      try {
        DeliverToMailbox(run_, "joe", copy, false);
      } catch (const FatalExit& e) {
        code = e.log_text.rfind("FATAL ERROR: File error at #16. Code=", 0) == 0 ? 0 : 1;
        if (code != 0) fprintf(stderr, "%s\n", e.log_text.c_str());
      }
      // Ends the child here without unwinding, so it neither runs the fixture's destructors nor
      // carries on with the parent's tests.
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: the delivery succeeded";
    EXPECT_EQ(Snapshot(dir_), before);
  }
}

TEST_F(MailboxTest, TerminationSignalWaitsUntilTheEntryIsWhole) {
  run_.settings.pop3type = kPop3d;
  dir_.Write("mail/joe", "OLD");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      MailboxEntry entry = OpenMailboxEntry(run_, "joe", "#13", "#13/b");
      // Raised while the entry is open and still without its message. The process must survive the
      // write and the commit below and die of the signal only after them.
      raise(SIGTERM);
      entry.file().Write("Subject: whole\r\n\r\nbody\r\n");
      entry.Commit("#16");
    } catch (const FatalExit&) {
      _exit(1);
    }
    _exit(0);  // reached only when the signal was lost
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by SIGTERM shows that the signal was delayed and not swallowed. The full file contents
  // below show that it did not come too early.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(dir_.Read("mail/joe"), "OLD\r\n\r\nSubject: whole\r\n\r\nbody\r\n");
}

// ------------------------------------------------------------ sharing

TEST_F(MailboxTest, HeldMailboxIsDeliveredOnceItsHolderLetsGo) {
  // The child takes the file and reports through the pipe before the parent delivers, so the
  // delivery is certain to meet a held file and has to wait for it.
  run_.settings.pop3type = kPop3d;
  dir_.Write("mail/joe", "OLD");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::File holder;
    if (holder.Open(dir_.At("mail/joe"), os::kAccessWriteOnly | os::kShareDenyWrite,
                    os::OpenAction::kOpenExisting) != 0) {
      _exit(1);
    }
    char c = 'h';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Holds the file for one second. Exiting then closes it and lets the waiting delivery in.
    usleep(1000 * 1000);
    _exit(0);
  }
  // Without this the parent would itself keep the pipe open, and its read would hang if the child
  // died before writing.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder did not get the file";
  close(ready[0]);

  Deliver("joe", "Subject: late\r\n\r\nbody\r\n");

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Masked(dir_.Read("mail/joe")), "OLD\r\n\r\n<From>Subject: late\r\n\r\nbody\r\n");
}

// The message that writer c sends as its number m: unique, some of them
// longer than one copy block.
std::string ConcurrentMessage(int c, int m) {
  char id[32];
  snprintf(id, sizeof(id), "c%02d m%02d", c, m);
  std::string text = std::string("Subject: ") + id + "\r\n\r\n";
  // Messages 0, 10, 20, 30 and 40 of a writer get 6000 lines, about 113000 bytes; the others get 3
  // to 52 lines. Long ones take several writes, which gives other writers a chance to slip in
  // between.
  const int lines = m % 10 == 0 ? 6000 : 3 + m;
  text.reserve(text.size() + static_cast<size_t>(lines) * 24);
  char line[32];
  for (int i = 0; i < lines; ++i) {
    // Each line repeats the id, so a piece of another writer's message in the middle would break
    // the comparison of the whole text.
    int n = snprintf(line, sizeof(line), "%s line %d\r\n", id, i);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The id "cXX mYY" of a message, from its Subject line.
std::string IdOf(const std::string& message) {
  size_t at = message.find("Subject: ");
  // "Subject: " has 9 characters and the id 7, as in "c03 m07". Without a Subject line the result
  // is empty, which stands for no known message.
  return at == std::string::npos ? std::string() : message.substr(at + 9, 7);
}

// Checks an envelope line in front of a message and returns the message.
std::string WithoutEnvelope(const std::string& entry) {
  size_t end = entry.find("\r\n");
  // The two extra bytes take in the CR LF that the pattern expects. On a mismatch the entry is
  // returned unchanged, so the caller goes on and reports that one as well.
  if (end == std::string::npos || !std::regex_match(entry.substr(0, end + 2), kEnvelope)) {
    ADD_FAILURE() << "no envelope line: " << entry.substr(0, 60);
    return entry;
  }
  return entry.substr(end + 2);
}

// Sixteen processes deliver 50 messages each to four shared mailboxes at once. Afterwards each
// mailbox must hold all 800 messages, each of them whole and exactly once. The messages are built
// before the fork, so writers and checks use the same bytes.
TEST_F(MailboxTest, ConcurrentWritersNeverMixOrLoseMessages) {
  constexpr int kWriters = 16;
  constexpr int kMessages = 50;
  std::vector<std::string> messages;  // writer c's message m at c * kMessages + m
  std::set<std::string> all;
  for (int c = 0; c < kWriters; ++c) {
    for (int m = 0; m < kMessages; ++m) {
      messages.push_back(ConcurrentMessage(c, m));
      all.insert(IdOf(messages.back()));
    }
  }
  ASSERT_EQ(all.size(), messages.size());
  // Turns an id back into its index: "c03 m07" gives 3 * 50 + 7 = 157. An id that does not parse
  // or is out of range gives an empty text, so a damaged entry fails the comparison instead of
  // reading outside the vector.
  auto expected = [&](const std::string& id) -> const std::string& {
    static const std::string none;
    int c = -1, m = -1;
    if (sscanf(id.c_str(), "c%d m%d", &c, &m) != 2 || c < 0 || c >= kWriters || m < 0 ||
        m >= kMessages) {
      return none;
    }
    return messages[static_cast<size_t>(c * kMessages + m)];
  };

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kWriters; ++c) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child must drop its inherited write end. The read below returns 0 only when no
      // process holds one any more.
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // everyone starts when the pipe closes
      // After a fork the children share the same generator state and would draw the same file
      // names and waits. The process id and the clock set them apart.
      run_.random.Seed(static_cast<uint64_t>(getpid()) * 0x9E3779B1u + os::MillisecondCounter());
      try {
        for (int m = 0; m < kMessages; ++m) {
          std::string copy = dir_.At("copy-" + std::to_string(c) + "-" + std::to_string(m));
          test::WriteFile(copy, messages[static_cast<size_t>(c * kMessages + m)]);
          run_.settings.pop3type = kPop3d;
          DeliverToMailbox(run_, "pop", copy, false);
          run_.settings.pop3type = kWeasel;
          DeliverToMailbox(run_, "weasel", copy, false);
          run_.settings.pop3type = kMbox;
          DeliverToMailbox(run_, "mbox", copy, false);
          run_.settings.pop3type = kMaildir;
          DeliverToMailbox(run_, "maildir", copy, false);
        }
      } catch (const FatalExit& e) {
        fprintf(stderr, "writer %d: %s\n", c, e.log_text.c_str());
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  close(start[0]);
  // Closing the last write end is the starting signal for all the writers.
  close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }


  // The single file: entries split where CR LF CR LF meets an envelope line.
  const std::string box = dir_.Read("mail/pop");
  // A message ends in its own CR LF, followed by the blank pair. The match begins at the pair,
  // because From has to follow directly, so the message keeps its own line end.
  const std::string boundary = "\r\n\r\nFrom Postvane ";
  std::map<std::string, int> seen;
  size_t begin = 0;
  while (begin < box.size()) {
    size_t next = box.find(boundary, begin);
    std::string entry = box.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    std::string message = WithoutEnvelope(entry);
    std::string id = IdOf(message);
    EXPECT_TRUE(message == expected(id)) << "not whole: " << entry.substr(0, 80);
    ++seen[id];
    if (next == std::string::npos) break;
    // Skips the four bytes of the blank pair, so that the next entry begins at its envelope line.
    begin = next + 4;
  }
  // Equal sizes show that no message is missing; the counts of one show that none was delivered
  // twice.
  EXPECT_EQ(seen.size(), all.size());
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;

  // The directory: one whole message per ".MSG" file, every one of them.
  std::map<std::string, int> files;
  for (const std::string& name : Names("mail/weasel")) {
    EXPECT_TRUE(std::regex_match(name, kMessageFileName)) << name;
    std::string message = WithoutEnvelope(dir_.Read("mail/weasel/" + name));
    std::string id = IdOf(message);
    EXPECT_TRUE(message == expected(id)) << "not whole: " << name;
    ++files[id];
  }
  EXPECT_EQ(files.size(), all.size());
  for (const auto& [id, count] : files) EXPECT_EQ(count, 1) << id;

  // The mbox: an entry begins at every line that begins with "From ", and
  // ends in an empty line; its lines end in LF.
  const std::regex mbox_envelope(
      "From MAILER-DAEMON [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
  // The added line feed lets the first entry be found by the same "\nFrom " search as the later
  // ones.
  const std::string mbox = "\n" + dir_.Read("mail/mbox");
  std::map<std::string, int> entries;
  for (size_t at = mbox.find("\nFrom "); at != std::string::npos;) {
    const size_t next = mbox.find("\nFrom ", at + 1);
    // Starts behind the line feed that was found and runs up to and including the next one. That
    // last byte is the empty line that closes the entry.
    const std::string entry = mbox.substr(at + 1, next == std::string::npos ? std::string::npos : next - at);
    const size_t line_end = entry.find('\n');
    EXPECT_TRUE(std::regex_match(entry.substr(0, line_end + 1), mbox_envelope)) << entry.substr(0, 60);
    std::string message = entry.substr(line_end + 1);
    ASSERT_GE(message.size(), 2u);
    EXPECT_EQ(message.substr(message.size() - 2), "\n\n") << "no empty line after " << IdOf(message);
    // Drops the closing empty line, which belongs to the mailbox and not to the message.
    message.pop_back();
    std::string sent = expected(IdOf(message));
    // This layout stores lines with LF, so the sent text is converted in the same way before the
    // comparison.
    sent = std::regex_replace(sent, std::regex("\r\n"), "\n");
    EXPECT_TRUE(message == sent) << "not whole: " << entry.substr(0, 80);
    ++entries[IdOf(message)];
    at = next;
  }
  EXPECT_EQ(entries.size(), all.size());
  for (const auto& [id, count] : entries) EXPECT_EQ(count, 1) << id;
  EXPECT_FALSE(dir_.Exists("mail/mbox.lock"));

  // The Maildir: one whole message per file in new/, every one of them,
  // nothing left in tmp/.
  std::map<std::string, int> maildir;
  for (const std::string& name : Names("mail/maildir/new")) {
    const std::string message = dir_.Read("mail/maildir/new/" + name);
    // Compared without removing an envelope or converting line ends: this layout stores the
    // message bytes as they were sent.
    EXPECT_TRUE(message == expected(IdOf(message))) << "not whole: " << name;
    ++maildir[IdOf(message)];
  }
  EXPECT_EQ(maildir.size(), all.size());
  for (const auto& [id, count] : maildir) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(Names("mail/maildir/tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace pv
