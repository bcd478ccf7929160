// A crash at every system call: one small delivery per layout (POP3D,
// UUPC_EXT, OS2POPS, WEASEL, a SPOOL2 copy, a WSPOOL queue file, a report
// written straight into a postmaster's mailbox, MBOX, MAILDIR and a folder
// of one) is killed with SIGKILL at
// its N-th system call, for every N from the first to the last. After each
// kill, after one normal delivery of the next message, and after a sweep:
// every file a reader picks up is whole; a single file holds the messages
// that were there and each new one whole, once, separated as the layout
// requires; a piece of a message at the end of a single file is allowed
// only while the record that lets the next writer cut it lies beside it;
// no hidden name is one a reader of *.MSG, *.IDX, *.FWD or INDEX.LST
// lists; after the sweep nothing hidden (and no dotlock) is left. The same for a write past the
// file-size limit at each 64 KiB block of a larger message.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/scoped_env.h"
#include "reliability/crash_support.h"
#include "reliability/syscall_killer.h"

namespace pv::test {
namespace {

// Layouts whose deliveries are not yet crash-consistent: their failures are
// printed, not counted. A layout on this list that passes fails the test,
// so that it comes off the list.
const std::set<std::string> kKnownKillFailures = {};

// The Linux layouts, beside those of kLayouts: an mbox (entries follow one
// another, each ending in an empty line), a Maildir and a folder of one
// (each message a file in new/).
const Layout kLinuxLayouts[] = {
    {"MBOX", "POP3TYPE = MBOX\n", "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n",
     "joe@localhost", Layout::kSingleFile, "mail/joe", "", 0, ""},
    {"MAILDIR", "POP3TYPE = MAILDIR\n", "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n",
     "joe@localhost", Layout::kDirectory, "mail/joe/new", "", 0},
    {"MAILDIR folder", "POP3TYPE = MAILDIR\nUSERS = joe/Work\n",
     "CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe/Work\n", "joe@localhost", Layout::kDirectory,
     "mail/joe/.Work/new", "", 0},
};

// Every layout the kills are tried on.
std::vector<const Layout*> EveryLayout() {
  std::vector<const Layout*> all;
  for (const Layout& layout : kLayouts) all.push_back(&layout);
  for (const Layout& layout : kLinuxLayouts) all.push_back(&layout);
  return all;
}

// The sites of these tests live on a tmpfs where there is one: the runs
// sync what they write, which costs nothing there, and what a kill leaves
// does not depend on it.
class OnTmpfs {
 public:
  OnTmpfs() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) env_.Set("TMPDIR", "/dev/shm");
  }

 private:
  ScopedEnv env_;
};

bool SkippedUnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// The three entries of a test, normalized: the message already there, the
// one whose delivery is cut off, the one delivered after it.
struct Entries {
  std::string first, second, third;
  std::vector<std::string> All() const { return {first, second, third}; }
};

enum class Stage { kCutOff, kNextDelivered, kSwept };

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kCutOff: return "after the cut";
    case Stage::kNextDelivered: return "after the next delivery";
    case Stage::kSwept: return "after the sweep";
  }
  return "";
}

// What a reader may not see at this stage, "" when all is well.
std::string Check(const Layout& layout, const LayoutSite& site, const Entries& e, Stage stage) {
  Found found;
  std::map<std::string, int> indexed;
  if (layout.kind == Layout::kSingleFile) {
    ReadSingleFile(site.Place(), e.first, {e.second, e.third}, found, layout.separator);
  } else {
    ReadDirectory(site.Place(), layout.extension, e.All(), found);
    if (found.entries[e.first] != 1) found.faults.push_back("the message that was there is gone");
    if (layout.kind == Layout::kIndexedSpool) ReadIndex(site.Place(), 1, e.All(), found, indexed);
  }
  const bool delivered = stage != Stage::kCutOff;
  if (found.entries[e.second] > 1) found.faults.push_back("the cut-off message is there twice");
  if (found.entries[e.third] != (delivered ? 1 : 0)) {
    found.faults.push_back("the next message is there " + std::to_string(found.entries[e.third]) + " times");
  }
  if (layout.kind == Layout::kIndexedSpool) {
    if (indexed[e.second] > 1) found.faults.push_back("the cut-off message is indexed twice");
    if (indexed[e.third] != (delivered ? 1 : 0)) found.faults.push_back("the next message is not indexed once");
  }
  if (found.torn_tail && (delivered || !found.tail_record)) {
    found.faults.push_back(delivered ? "a piece of a message before the next one"
                                     : "a piece of a message that no writer will cut back");
  }
  if (stage == Stage::kSwept) {
    for (const std::string& name : HiddenNames(site)) found.faults.push_back("left after the sweep: " + name);
    for (const std::string& name : site.Files("mail")) {
      if (EndsWith(name, ".lock")) found.faults.push_back("a dotlock left after the sweep: " + name);
    }
    for (const std::string& name : site.VisibleFiles("spool")) {
      found.faults.push_back("a temporary file left in SPOOLDIR: " + name);
    }
  }
  if (found.faults.empty()) return "";
  std::string why = StageName(stage);
  for (const std::string& fault : found.faults) why += "; " + fault;
  return why;
}

// After the cut-off run: the state, the next delivery, the sweep.
std::string CheckAfterTheCut(const Layout& layout, LayoutSite& site, const Entries& e, size_t body_bytes) {
  if (std::string why = Check(layout, site, e, Stage::kCutOff); !why.empty()) return why;
  if (!site.Deliver(3, body_bytes)) return "the next delivery failed";
  if (std::string why = Check(layout, site, e, Stage::kNextDelivered); !why.empty()) return why;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* top : {"mail", "q", "spool"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(site.dir().At(top))) {
      if (entry.is_regular_file()) std::filesystem::last_write_time(entry.path(), old);
    }
  }
  if (site.Run({"--sweep"}).exit_code != 0) return "the sweep failed";
  return Check(layout, site, e, Stage::kSwept);
}

// After a run that took its fatal path (or finished): as after a cut, but
// without a piece of a message at the end of a single file, and without any
// hidden or temporary file left before the sweep.
std::string CheckAfterAFatalEnd(const Layout& layout, LayoutSite& site, const Entries& e, size_t body_bytes) {
  Found found;
  if (layout.kind == Layout::kSingleFile) {
    ReadSingleFile(site.Place(), e.first, {e.second}, found);
    if (found.torn_tail) return "a piece of the message after the fatal end";
  }
  if (!HiddenNames(site).empty()) return "a hidden file after the fatal end: " + HiddenNames(site)[0];
  if (!site.VisibleFiles("spool").empty()) return "a working copy after the fatal end";
  return CheckAfterTheCut(layout, site, e, body_bytes);
}

// Reports the failures of one layout, or, for a known failure, prints them.
void Report(const Layout& layout, const std::vector<std::string>& failures, long runs,
            const std::set<std::string>& known_failures) {
  const bool known = known_failures.count(layout.what) != 0;
  std::printf("[ crash    ] %s: %ld runs, %zu cut-off points failed%s\n", layout.what, runs, failures.size(),
              known ? " (known failure)" : "");
  std::string text;
  for (const std::string& line : failures) text += "\n  " + line;
  if (known) {
    if (failures.empty()) ADD_FAILURE() << layout.what << " passes: take it off the list of known failures";
    else std::printf("%s\n", text.c_str());
  } else {
    EXPECT_TRUE(failures.empty()) << layout.what << ", cut off at system call" << text;
  }
}

ProcessSpec SecondDelivery(LayoutSite& site, const Layout& layout, size_t body_bytes, int remote = 0) {
  ProcessSpec spec;
  spec.args = {"Main", site.WriteMessage("m2.msg", NumberedMessage(layout, 2, body_bytes, remote))};
  spec.env = site.env();
  spec.cwd = site.root();
  return spec;
}

TEST(CrashE2e, AKillAtEverySystemCallOfASmallDeliveryLeavesNothingHalfWritten) {
  if (SkippedUnderSanitizer()) {
    GTEST_SKIP() << "the sanitizer's own start-up adds thousands of system calls; the release build "
                    "cuts off every one of the program's";
  }
  OnTmpfs tmpfs;
  for (const Layout* each : EveryLayout()) {
    const Layout& layout = *each;
    SCOPED_TRACE(layout.what);
    const Entries e{ReferenceEntry(layout, 1), ReferenceEntry(layout, 2), ReferenceEntry(layout, 3)};
    LayoutSite counting(layout);
    ASSERT_TRUE(counting.Deliver(1));
    const KilledRun whole = RunKilledAt(SecondDelivery(counting, layout, 0), 0);
    ASSERT_EQ(whole.exit_code, layout.exit_code) << "the delivery does not work untraced";
    ASSERT_GT(whole.syscalls, 0);
    const std::vector<std::string> failures = ForEveryN(whole.syscalls, [&](long n) -> std::string {
      LayoutSite site(layout);
      if (!site.Deliver(1)) return "the first delivery failed";
      const KilledRun cut = RunKilledAt(SecondDelivery(site, layout, 0), n);
      if (!cut.killed && cut.exit_code != layout.exit_code) {
        return "ended by itself with exit code " + std::to_string(cut.exit_code) + ", signal " +
               std::to_string(cut.signal);
      }
      return CheckAfterTheCut(layout, site, e, 0);
    });
    Report(layout, failures, whole.syscalls, kKnownKillFailures);
  }
}

// The same for MBOX where the file system makes no files without a name: the
// dotlock is written under a hidden name of the run and moved to its name.
TEST(CrashE2e, AKillAtEverySystemCallOfAnMboxDeliveryWithAHiddenDotlockFileLeavesNothingHalfWritten) {
  if (SkippedUnderSanitizer()) GTEST_SKIP() << "the sanitizer's own start-up adds thousands of system calls";
  OnTmpfs tmpfs;
  const Layout& layout = kLinuxLayouts[0];
  ASSERT_EQ(std::string(layout.what), "MBOX");
  const Entries e{ReferenceEntry(layout, 1), ReferenceEntry(layout, 2), ReferenceEntry(layout, 3)};
  auto delivery = [&](LayoutSite& site) {
    ProcessSpec spec = SecondDelivery(site, layout, 0);
    spec.before_exec = &RefuseUnnamedFilesAndStop;
    return spec;
  };
  LayoutSite counting(layout);
  ASSERT_TRUE(counting.Deliver(1));
  const KilledRun whole = RunKilledAt(delivery(counting), 0);
  ASSERT_EQ(whole.exit_code, layout.exit_code) << "the delivery does not work untraced";
  const std::vector<std::string> failures = ForEveryN(whole.syscalls, [&](long n) -> std::string {
    LayoutSite site(layout);
    if (!site.Deliver(1)) return "the first delivery failed";
    const KilledRun cut = RunKilledAt(delivery(site), n);
    if (!cut.killed && cut.exit_code != layout.exit_code) {
      return "ended by itself with exit code " + std::to_string(cut.exit_code);
    }
    return CheckAfterTheCut(layout, site, e, 0);
  });
  Report(layout, failures, whole.syscalls, kKnownKillFailures);
}

// A message of several 64 KiB blocks under a file-size limit at each block
// boundary of the file it goes to (and of the working copy before it): the
// write past the limit fails, the run takes its fatal path, and what it
// leaves is as after a kill, without any torn tail.
TEST(CrashE2e, AFileSizeLimitAtEveryBlockOfALargerDeliveryLeavesNothingHalfWritten) {
  constexpr size_t kBlock = 65536;
  constexpr size_t kBody = 4 * kBlock + 1000;
  OnTmpfs tmpfs;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    const Entries e{ReferenceEntry(layout, 1, kBody), ReferenceEntry(layout, 2, kBody),
                    ReferenceEntry(layout, 3, kBody)};
    // Limits at each block of the new file, and at each block past the
    // size that a single file has before the new message.
    LayoutSite sizing(layout);
    ASSERT_TRUE(sizing.Deliver(1, kBody));
    const size_t before = layout.kind == Layout::kSingleFile ? ReadFile(sizing.Place()).size() : 0;
    std::vector<rlim_t> limits;
    for (size_t k = 1; k * kBlock < e.second.size() + kBlock; ++k) {
      limits.push_back(k * kBlock);
      if (before != 0) limits.push_back(before + 4 + k * kBlock);
    }
    const std::vector<std::string> failures = ForEveryN(static_cast<long>(limits.size()), [&](long i) -> std::string {
      LayoutSite site(layout);
      if (!site.Deliver(1, kBody)) return "the first delivery failed";
      ProcessSpec spec = SecondDelivery(site, layout, kBody);
      spec.limits = {{RLIMIT_FSIZE, limits[static_cast<size_t>(i - 1)]}};
      const ProcessResult run = RunProcess(spec);
      const std::string limit = "limit " + std::to_string(limits[static_cast<size_t>(i - 1)]) + ": ";
      if (run.signal != 0) return limit + "ended by signal " + std::to_string(run.signal);
      if (run.exit_code != 3 && run.exit_code != layout.exit_code) {
        return limit + "exit code " + std::to_string(run.exit_code);
      }
      const std::string why = CheckAfterAFatalEnd(layout, site, e, kBody);
      return why.empty() ? why : limit + why;
    });
    Report(layout, failures, static_cast<long>(limits.size()), {});
  }
}

// A To field of 300,000 addresses under address-space limits from where
// the header analysis runs out of memory to where the whole delivery fits:
// the memory that runs out ends the run through its fatal path, wherever it
// happens, and leaves nothing half-written.
TEST(CrashE2e, AnAddressSpaceLimitAtEachStageOfAHugeHeaderLeavesNothingHalfWritten) {
  if (SkippedUnderSanitizer()) {
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit in an address-space limit";
  }
  constexpr int kRemote = 300000;
  const rlim_t limits[] = {12u << 20, 24u << 20, 40u << 20, 512u << 20};
  OnTmpfs tmpfs;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    const Entries e{ReferenceEntry(layout, 1), ReferenceEntry(layout, 2, 0, kRemote), ReferenceEntry(layout, 3)};
    const std::vector<std::string> failures = ForEveryN(
        std::size(limits),
        [&](long i) -> std::string {
          const rlim_t limit = limits[i - 1];
          LayoutSite site(layout);
          if (!site.Deliver(1)) return "the first delivery failed";
          ProcessSpec spec = SecondDelivery(site, layout, 0, kRemote);
          spec.limits = {{RLIMIT_AS, limit}};
          const ProcessResult run = RunProcess(spec);
          const std::string at = "limit " + std::to_string(limit >> 20) + " MiB: ";
          if (run.signal != 0) return at + "ended by signal " + std::to_string(run.signal);
          // The smallest limit runs out, the largest does not.
          const bool out_of_memory = run.out.find("Not enough memory") != std::string::npos;
          if (i == 1 && !(run.exit_code == 3 && out_of_memory)) return at + "the memory did not run out";
          if (i == static_cast<long>(std::size(limits)) && run.exit_code != layout.exit_code) {
            return at + "the delivery did not fit";
          }
          if (run.exit_code != 3 && run.exit_code != layout.exit_code) {
            return at + "exit code " + std::to_string(run.exit_code);
          }
          const std::string why = CheckAfterAFatalEnd(layout, site, e, 0);
          return why.empty() ? why : at + why;
        });
    Report(layout, failures, static_cast<long>(std::size(limits)), {});
  }
}

// The same for deliveries of 64 MB, killed at random system calls (the seed
// is printed, the system call of a failure named): too slow for every one,
// so it runs with the integration checks, as
//   postvane_tests --gtest_also_run_disabled_tests --gtest_filter='*SixtyFour*'
TEST(CrashE2e, DISABLED_SixtyFourMegabyteDeliveriesKilledAtRandomPoints) {
  if (SkippedUnderSanitizer()) GTEST_SKIP() << "a run of the release build's binary";
  constexpr size_t kBody = 64u << 20;
  constexpr int kKillsPerLayout = 8;
  OnTmpfs tmpfs;
  const unsigned seed = std::random_device{}();
  std::printf("[ crash    ] random seed %u\n", seed);
  std::mt19937 random(seed);
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    const Entries e{ReferenceEntry(layout, 1), ReferenceEntry(layout, 2, kBody), ReferenceEntry(layout, 3)};
    LayoutSite counting(layout);
    ASSERT_TRUE(counting.Deliver(1));
    const KilledRun whole = RunKilledAt(SecondDelivery(counting, layout, kBody), 0);
    ASSERT_EQ(whole.exit_code, layout.exit_code);
    std::vector<long> points;
    for (int i = 0; i < kKillsPerLayout; ++i) {
      points.push_back(std::uniform_int_distribution<long>(1, whole.syscalls)(random));
    }
    const std::vector<std::string> failures = ForEveryN(
        kKillsPerLayout,
        [&](long i) -> std::string {
          const long n = points[static_cast<size_t>(i - 1)];
          LayoutSite site(layout);
          if (!site.Deliver(1)) return "the first delivery failed";
          const KilledRun cut = RunKilledAt(SecondDelivery(site, layout, kBody), n);
          const std::string at = "system call " + std::to_string(n) + ": ";
          if (!cut.killed && cut.exit_code != layout.exit_code) return at + "ended by itself";
          const std::string why = CheckAfterTheCut(layout, site, e, 0);
          return why.empty() ? why : at + why;
        },
        4);
    Report(layout, failures, kKillsPerLayout, {});
  }
}

}  // namespace
}  // namespace pv::test
