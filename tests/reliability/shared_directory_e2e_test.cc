// A mail directory every local user may write to (mode 1777): the files
// another account plants there are never believed, a dotlock whose taker
// died goes at once, and nothing is written through a directory swapped
// for a link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_support.h"
#include "support/second_account.h"
#include "support/site.h"

namespace pv::test {
namespace {

std::string ThisHost() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name[0] != '\0' ? name : "localhost";
}

// A tail record as a writer leaves it: sizes before and after (-1: not
// known), device and inode of the file it speaks of.
std::string TailRecord(uint64_t before, int64_t after, const std::string& file) {
  struct stat st = {};
  stat(file.c_str(), &st);
  auto field = [](uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  return field(before) + " " + (after < 0 ? std::string(20, '-') : field(static_cast<uint64_t>(after))) + " " +
         field(st.st_dev) + " " + field(st.st_ino) + "\n";
}

// The mailbox's bytes with the dates of envelope lines blanked out.
std::string WithoutDates(const std::string& bytes) {
  static const std::regex kEnvelope(R"((^|\n)From ([^ \r\n]*) [^\r\n]*)");
  return std::regex_replace(bytes, kEnvelope, "$1From $2 *");
}

struct SingleFile {
  const char* what;
  const char* config;
  const char* mailbox;  // below mail/
  const char* old;      // what it holds before
};

const SingleFile kSingleFiles[] = {
    {"POP3D", "POP3TYPE = POP3D\n", "joe", "From Postvane Fri Dec 25 10:00:00 2026\r\nSubject: old\r\n\r\nold body\r\n"},
    {"UUPC_EXT", "POP3TYPE = UUPC_EXT\nMAILEXT = .MBX\n", "joe.MBX",
     "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\r\nSubject: old\r\n\r\nold body\r\n"},
    {"MBOX", "POP3TYPE = MBOX\n", "joe", "From carol@remote.test Fri Dec 25 10:00:00 2026\nSubject: old\n\nold body\n\n"},
};

// What another account can put under a tail record's name, and why the
// writer must not believe it.
enum class Plant { kOwnFile, kLinkToOwnFile, kSecondName, kFifo };

struct Planted {
  const char* what;
  Plant plant;
  std::string why;  // after "(", {uid} for the account's user id
};

const Planted kPlants[] = {
    {"a record of the other account", Plant::kOwnFile, "owned by user {uid}"},
    {"a symbolic link to one", Plant::kLinkToOwnFile, "a symbolic link"},
    {"a second name of a record of root's", Plant::kSecondName, "2 links"},
    {"a FIFO", Plant::kFifo, "not a regular file"},
};

std::string WithUid(std::string text, uid_t uid) {
  const size_t at = text.find("{uid}");
  if (at != std::string::npos) text.replace(at, 5, std::to_string(uid));
  return text;
}

// Another local user plants a tail record that would cut joe's mailbox back
// to 10 bytes, as root delivers to joe. The delivery and the sweep ignore it,
// leave it in place and say so; joe's mailbox keeps every byte.
TEST(SharedDirectoryE2e, ATailRecordAnotherAccountPlantedIsNeverBelieved) {
  SecondAccount other;
  if (!other.made()) PV_FAULT_UNAVAILABLE(other.failure());
  for (const SingleFile& layout : kSingleFiles) {
    // What an untouched mailbox holds after the same delivery.
    Site clean(std::string("USERS = joe\nLOCALS = localhost\n") + layout.config);
    clean.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    clean.dir().Write(std::string("mail/") + layout.mailbox, layout.old);
    ASSERT_EQ(clean.Run({"Main", clean.WriteMessage("a.msg", kPlainMessage)}).exit_code, 0);
    const std::string expected = WithoutDates(clean.Read(std::string("mail/") + layout.mailbox));

    for (const Planted& planted : kPlants) {
      SCOPED_TRACE(std::string(layout.what) + ", " + planted.what);
      Site site(std::string("USERS = joe\nLOCALS = localhost\n") + layout.config);
      site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
      ASSERT_EQ(chmod(site.MailDir().c_str(), 01777), 0);
      ASSERT_EQ(chmod(site.root().c_str(), 0755), 0);
      const std::string mailbox = site.MailDir() + layout.mailbox;
      site.dir().Write(std::string("mail/") + layout.mailbox, layout.old);
      const std::string record = site.MailDir() + "." + layout.mailbox + ".pv-tail";
      const std::string bytes = TailRecord(10, -1, mailbox);
      // A record of root's elsewhere, that anyone may read and write (so the
      // kernel lets another account give it a second name).
      site.dir().MakeDirectory("elsewhere");
      ASSERT_EQ(chmod(site.dir().At("elsewhere").c_str(), 01777), 0);
      site.dir().Write("elsewhere/root-record", bytes);
      ASSERT_EQ(chmod(site.dir().At("elsewhere/root-record").c_str(), 0666), 0);
      const std::string own = site.dir().At("elsewhere/own-record");
      ASSERT_TRUE(other.RunAs([&] {
        switch (planted.plant) {
          case Plant::kOwnFile:
          case Plant::kLinkToOwnFile: {
            const std::string target = planted.plant == Plant::kOwnFile ? record : own;
            FILE* f = std::fopen(target.c_str(), "w");
            if (f == nullptr) return false;
            std::fputs(bytes.c_str(), f);
            std::fclose(f);
            return planted.plant == Plant::kOwnFile || symlink(own.c_str(), record.c_str()) == 0;
          }
          case Plant::kSecondName:
            return link(site.dir().At("elsewhere/root-record").c_str(), record.c_str()) == 0;
          case Plant::kFifo:
            return mkfifo(record.c_str(), 0666) == 0;
        }
        return false;
      })) << "the other account could not plant its file";

      const std::string why = WithUid(planted.why, other.uid());
      ProcessResult run = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
      EXPECT_EQ(run.exit_code, 0) << run.out;
      const std::string delivered = site.Read(std::string("mail/") + layout.mailbox);
      EXPECT_EQ(delivered.substr(0, std::string(layout.old).size()), layout.old);
      EXPECT_EQ(WithoutDates(delivered), expected);
      EXPECT_NE(site.LogTexts().find("Ignored " + record + " (" + why + ")\n"), std::string::npos)
          << site.LogTexts();
      struct stat st;
      EXPECT_EQ(lstat(record.c_str(), &st), 0) << "the planted file was not left in place";

      ProcessResult sweep = site.Run({"--sweep"});
      EXPECT_EQ(sweep.exit_code, 0);
      EXPECT_EQ(sweep.out, "Ignored " + record + " (" + why + ")\r\n");
      EXPECT_EQ(site.Read(std::string("mail/") + layout.mailbox), delivered);
      EXPECT_EQ(lstat(record.c_str(), &st), 0);
    }
  }
}

// Waits until the file exists; false after ten seconds.
bool AppearsSoon(const Site& site, const std::string& relative) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!site.dir().Exists(relative)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An MBOX delivery killed outright while it holds the dotlock: the lock
// names the run and this host, so the next delivery takes it over at once
// (instead of failing with a sharing violation for five minutes), and a
// sweep removes it.
TEST(SharedDirectoryE2e, TheDotlockOfAKilledMboxDeliveryGoesAtOnce) {
  for (const bool sweep_first : {false, true}) {
    SCOPED_TRACE(sweep_first ? "swept first" : "the next delivery takes it over");
    Site site("USERS = joe\nLOCALS = localhost\nPOP3TYPE = MBOX\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
    site.dir().Write("mail/joe", "");
    auto held = std::make_unique<HeldFile>(site.MailDir() + "joe");
    ASSERT_TRUE(held->held());
    ProcessSpec spec;
    spec.args = {"Main", site.WriteMessage("a.msg", kPlainMessage)};
    spec.env = site.env();
    spec.cwd = site.root();
    auto killed = std::make_unique<BackgroundRun>(spec);
    ASSERT_TRUE(killed->started());
    ASSERT_TRUE(AppearsSoon(site, "mail/joe.lock")) << "no dotlock while waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::regex_match(site.Read("mail/joe.lock"), std::regex("[1-9][0-9]*:" + ThisHost() + "\n")))
        << site.Read("mail/joe.lock");
    killed->Signal(SIGKILL);
    bool timed_out = false;
    EXPECT_EQ(killed->Wait(std::chrono::seconds(10), &timed_out).signal, SIGKILL);
    held.reset();
    ASSERT_TRUE(site.dir().Exists("mail/joe.lock"));

    if (sweep_first) {
      ProcessResult sweep = site.Run({"--sweep"});
      EXPECT_EQ(sweep.exit_code, 0);
      EXPECT_EQ(sweep.out, "Removed " + site.MailDir() + "joe.lock\r\n");
      EXPECT_FALSE(site.dir().Exists("mail/joe.lock"));
    }
    // A lock believed live would be waited for through every window (over
    // ten seconds) and end the run with exit code 3.
    BackgroundRun next(spec);
    ProcessResult result = next.Wait(std::chrono::seconds(60), &timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_LT(next.Seconds(), 5.0);
    EXPECT_NE(site.Read("mail/joe").find("\nbody line\n\n"), std::string::npos) << site.Read("mail/joe");
    EXPECT_FALSE(site.dir().Exists("mail/joe.lock"));
  }
}


// Every directory a delivery writes into, and the mailbox that leads there.
struct Swapped {
  const char* what;
  const char* config;
  const char* target;     // of the rule
  const char* directory;  // below the site: swapped for a link
  const char* made;       // made by a first delivery before the swap
};

const Swapped kSwapped[] = {
    {"the user's Maildir", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe", "mail/joe", "mail/joe/new"},
    {"tmp/ of a Maildir", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe", "mail/joe/tmp", "mail/joe/new"},
    {"new/ of a Maildir", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe", "mail/joe/new", "mail/joe/new"},
    {"a folder", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe/Work", "mail/joe/.Work", "mail/joe/.Work/new"},
    {"tmp/ of a folder", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe/Work", "mail/joe/.Work/tmp",
     "mail/joe/.Work/new"},
    {"new/ of a folder", "USERS = joe joe/Work\nPOP3TYPE = MAILDIR\n", "joe/Work", "mail/joe/.Work/new",
     "mail/joe/.Work/new"},
    {"a WEASEL mailbox", "USERS = joe\nPOP3TYPE = WEASEL\n", "joe", "mail/joe", "mail/joe"},
    {"an OS2POPS mailbox", "USERS = joe\nPOP3TYPE = OS2POPS\n", "joe", "mail/joe", "mail/joe"},
};

// The regular files below a directory, hidden ones included.
size_t FilesBelow(const std::string& directory) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

// A directory of a delivery replaced by a link to a directory elsewhere
// (joe owns his Maildir and may do so): before the run, the delivery fails
// naming the directory and nothing is written elsewhere; while runs deliver
// (the link swapped in and out as fast as it goes, for a bounded time), no
// file ever appears elsewhere either.
TEST(SharedDirectoryE2e, NoFileIsWrittenThroughADirectorySwappedForALink) {
  for (const Swapped& swapped : kSwapped) {
    SCOPED_TRACE(swapped.what);
    Site site(std::string("LOCALS = localhost\n") + swapped.config);
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = ") + swapped.target + "\n");
    ASSERT_EQ(site.Run({"Main", site.WriteMessage("first.msg", kPlainMessage)}).exit_code, 0);
    ASSERT_TRUE(site.dir().Exists(swapped.made));
    site.dir().MakeDirectory("elsewhere");
    for (const char* sub : {"tmp", "new", "cur"}) site.dir().MakeDirectory(std::string("elsewhere/") + sub);
    const std::string directory = site.dir().At(swapped.directory);
    const std::string real = directory + ".real";
    const std::string elsewhere = site.dir().At("elsewhere");

    // Before the run.
    ASSERT_EQ(rename(directory.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), directory.c_str()), 0);
    ProcessResult refused = site.Run({"Main", site.WriteMessage("a.msg", kPlainMessage)});
    EXPECT_EQ(refused.exit_code, 3) << refused.out;
    EXPECT_NE(refused.out.find("Cannot create a unique file in " + directory + "/"), std::string::npos)
        << refused.out;
    EXPECT_EQ(FilesBelow(elsewhere), 0u);
    ASSERT_EQ(unlink(directory.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), directory.c_str()), 0);

    // During the runs: a swapper in the background, for at most two seconds
    // of runs, exchanging the directory and a link in one step each time
    // (so the name never goes missing and the directory is never replaced).
    const std::string link_name = directory + ".link";
    ASSERT_EQ(symlink(elsewhere.c_str(), link_name.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      bool swapped_in = false;
      while (!stop || swapped_in) {
        if (renameat2(AT_FDCWD, link_name.c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE) == 0) {
          swapped_in = !swapped_in;
        }
        // The link stands in briefly, the directory longer: runs get
        // through as well as into the link.
        std::this_thread::sleep_for(std::chrono::microseconds(swapped_in ? 200 : 1000));
      }
    });
    int delivered = 0;
    // Two seconds of runs, longer (up to 20 s, for a slow build) until one
    // got through.
    const auto began = std::chrono::steady_clock::now();
    for (int n = 0; n < 40; ++n) {
      const auto spent = std::chrono::steady_clock::now() - began;
      if (spent > std::chrono::seconds(20) || (spent > std::chrono::seconds(2) && delivered > 0)) break;
      ProcessResult run = site.Run({"Main", site.WriteMessage("r.msg", kPlainMessage)});
      EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 3) << run.out;
      if (run.exit_code == 0) ++delivered;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(FilesBelow(elsewhere), 0u) << "a file was written through the link";
    // Whatever was delivered lies in the mailbox itself.
    EXPECT_EQ(FilesBelow(site.dir().At(swapped.made)), 1u + static_cast<size_t>(delivered));
    EXPECT_GT(delivered, 0) << "no run got through: the race was never run";
  }
}

}  // namespace
}  // namespace pv::test
