// Load on the journal: sixty-four copies of the program at once, each
// storing messages of its own in two shared mailboxes and recording them in
// the one journal; then all of them hand the same messages over again at
// once. No run fails or gives up the journal, every message is stored in
// each mailbox exactly once, and the second round stores nothing.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

constexpr int kWorkers = 64;
constexpr int kRunsPerWorker = 4;

std::string Message(int worker, int run) {
  const std::string id = std::to_string(worker) + "." + std::to_string(run);
  return "From w" + id + "@remote.test Mon Dec 25 10:00:00 2026\r\nFrom: w" + id +
         "@remote.test\r\nTo: joe@localhost, ann@localhost\r\nMessage-ID: <" + id +
         "@load.test>\r\nSubject: load " + id + "\r\n\r\nmessage " + id + "\r\n";
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every worker's runs at once; the failures, one line each.
std::vector<std::string> Round(Site& site) {
  std::vector<std::string> failures(kWorkers);
  std::latch start(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int r = 0; r < kRunsPerWorker; ++r) {
        const ProcessResult result = site.Run({"Main"}, Message(w, r));
        if (result.exit_code != 0) {
          failures[w] += "run " + std::to_string(w) + "." + std::to_string(r) + " exit code " +
                         std::to_string(result.exit_code) + " " + result.err;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> failed;
  for (const std::string& f : failures) {
    if (!f.empty()) failed.push_back(f);
  }
  return failed;
}

TEST(JournalLoadE2e, SixtyFourRunsAtOnceShareTheJournal) {
  Site site("USERS = joe ann\nLOCALS = localhost\nEXITCODES = SYSEXITS\nDUPLICATES = DROP\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = joe ann\n");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> failed = Round(site);
    EXPECT_TRUE(failed.empty()) << failed.size() << " workers failed, the first: " << failed.front();
    const std::string joe = site.Read("mail/joe");
    const std::string ann = site.Read("mail/ann");
    for (int w = 0; w < kWorkers; ++w) {
      for (int r = 0; r < kRunsPerWorker; ++r) {
        const std::string subject = "Subject: load " + std::to_string(w) + "." + std::to_string(r) + "\r\n";
        ASSERT_EQ(Count(joe, subject), 1) << subject;
        ASSERT_EQ(Count(ann, subject), 1) << subject;
      }
    }
    const std::string log = site.LogTexts();
    EXPECT_EQ(Count(log, "Journal:"), 0) << log;
    EXPECT_EQ(Count(log, "Duplicate:"), 0);
    EXPECT_EQ(Count(log, "Already delivered: "), (round - 1) * 2 * kWorkers * kRunsPerWorker);
    EXPECT_EQ(Count(log, "Stat=Ok\n"), round * kWorkers * kRunsPerWorker);
  }
}

}  // namespace
}  // namespace pv::test
