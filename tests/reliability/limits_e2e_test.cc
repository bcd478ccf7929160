// End-to-end runs under the limits a mail server or an administrator sets
// on the process: a file-size limit (`ulimit -f`) that a delivery outgrows,
// and an address-space limit (`ulimit -v`) that a header of a million
// recipients outgrows. Either way the run takes its fatal path: the console
// report, the log line, exit code 3, the mailbox or spool as it was, the
// input kept.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "frame/fatal.h"
#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

// Runs the binary in the site with one resource limit.
ProcessResult RunLimited(Site& site, const std::vector<std::string>& args, int resource, rlim_t limit) {
  ProcessSpec spec;
  spec.args = args;
  spec.env = site.env();
  spec.cwd = site.root();
  spec.limits = {{resource, limit}};
  return RunProcess(spec);
}

// A file-size limit between the size of the working copy and that of the
// file the delivery writes (a "From " line more, or a queue header more):
// the working copy fits, the delivery does not. The write fails with a full
// disk (112) instead of the signal ending the run, and the file is cut back
// or removed.
TEST(FileSizeLimitE2e, ADeliveryPastTheLimitTakesTheFatalPathAndLeavesEverythingAsItWas) {
  struct Case {
    const char* what;
    const char* config;
    const char* rules;
    const char* location;
  } cases[] = {
      {"POP3D mailbox holding a message", "POP3TYPE = POP3D\n",
       "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n", "#16"},
      {"UUPC_EXT mailbox holding a message", "POP3TYPE = UUPC_EXT\nMAILEXT = .MBX\n",
       "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n", "#16"},
      {"WEASEL mailbox directory", "POP3TYPE = WEASEL\n",
       "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n", "#16"},
      {"WSPOOL queue file", "", "CONFIG = Main\nFROM = *\nTO = *\nACTION = WSPOOL\nTARGET = {q}\n",
       "#29"},
  };
  const std::string large = LargeMessage(256 << 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(std::string("USERS = joe\nLOCALS = localhost\n") + c.config);
    site.dir().MakeDirectory("q");
    std::string rules = c.rules;
    if (size_t at = rules.find("{q}"); at != std::string::npos) rules.replace(at, 3, site.dir().At("q/"));
    site.WriteRules(rules);
    ASSERT_EQ(site.Run({"Main", site.WriteMessage("small.msg", kSmallMessage)}).exit_code, 0);
    const std::string input = site.WriteMessage("large.msg", large);
    const auto before = SiteTree(site);

    ProcessResult run = RunLimited(site, {"-k", "Main", input}, RLIMIT_FSIZE, large.size() + 8);
    EXPECT_EQ(run.signal, 0) << "the run was ended by signal " << run.signal;
    EXPECT_EQ(run.exit_code, 3);
    const std::string where = std::string("File error at ") + c.location;
    EXPECT_EQ(run.out, std::string(kBanner) + "\r\n" + where + ":\r\n" + SystemErrorText(os::kDiskFull));
    EXPECT_EQ(LastLogText(site), "FATAL ERROR: " + where + ". Code=112\n");
    // A full disk, the limit named, whichever write met it, and the file
    // the write was for.
    const std::string limit = std::to_string(large.size() + 8);
    const std::string reason =
        "): No space left on device: the file-size limit (ulimit -f) of " + limit + " bytes (error 112)\n";
    EXPECT_EQ(run.err.rfind("postvane: " + where + " (" + site.root(), 0), 0u) << run.err;
    EXPECT_TRUE(run.err.ends_with(reason)) << run.err;
    const auto after = SiteTree(site);
    EXPECT_TRUE(after == before) << "before:\n" << Describe(before) << "after:\n" << Describe(after);
  }
}

// Standard input larger than the limit and than what is held in memory: the
// capture file fails at its copy and is removed, nothing is delivered.
TEST(FileSizeLimitE2e, ACaptureOfStandardInputPastTheLimitIsRemoved) {
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
  const auto before = SiteTree(site);
  ProcessSpec spec;
  spec.args = {"Main"};
  spec.env = site.env();
  spec.cwd = site.root();
  spec.input = LargeMessage((1 << 20) + (256 << 10));
  spec.limits = {{RLIMIT_FSIZE, 64 << 10}};
  ProcessResult run = RunProcess(spec);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, std::string(kBanner) + "\r\nFile error at #01:\r\n" + SystemErrorText(os::kDiskFull));
  EXPECT_EQ(LastLogText(site), "FATAL ERROR: File error at #01. Code=112\n");
  EXPECT_TRUE(SiteTree(site) == before) << Describe(SiteTree(site));
  // For a mail server: a full disk (4.3.1), the limit named, nothing on
  // standard output.
  spec.args.insert(spec.args.begin(), "--exit-codes=sysexits");
  run = RunProcess(spec);
  EXPECT_EQ(run.exit_code, 75);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("4.3.1 postvane: File error at #01 (" + site.SpoolDir(), 0), 0u) << run.err;
  EXPECT_TRUE(run.err.ends_with("): No space left on device: the file-size limit (ulimit -f) of 65536 bytes "
                                "(error 112)\n"))
      << run.err;
}

// A To field of a million addresses under an address-space limit of 128 MiB:
// the memory runs out while the header is analysed, and the run ends as a
// fatal error does ("Not enough memory") instead of aborting. The input
// stays for the sender's retry; no working copy is left.
TEST(AddressSpaceLimitE2e, AMillionRecipientsUnderALimitEndTheRunAsAFatalError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit in an address-space limit";
#endif
  Site site("USERS = joe\nLOCALS = localhost\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
  std::string message = "From: Carol <carol@remote.test>\r\nTo: joe@localhost";
  for (int i = 0; i < 1000000; ++i) message += ",\r\n u" + std::to_string(i) + "@remote.test";
  message += "\r\nSubject: many\r\n\r\nbody\r\n";
  const std::string input = site.WriteMessage("many.msg", message);
  message.clear();
  message.shrink_to_fit();
  const auto before = SiteTree(site);

  ProcessResult run = RunLimited(site, {"-k", "Main", input}, RLIMIT_AS, 128u << 20);
  EXPECT_EQ(run.signal, 0) << "the run was ended by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, std::string(kBanner) + "\r\nNot enough memory\r\n");
  EXPECT_EQ(LastLogText(site), "FATAL ERROR: Not enough memory\n");
  EXPECT_TRUE(SiteTree(site) == before) << Describe(SiteTree(site));
}

}  // namespace
}  // namespace pv::test
