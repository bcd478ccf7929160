// Message sizes beyond 32 bits: a message of more than 2 GiB (a sparse
// file, a header and then a hole) is sized, compared with SIZE limits and
// logged with its true size. A 32-bit count would log a negative size past
// 2^31 and would see a small message past 2^32, which a SIZE rule then lets
// through.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/site.h"

namespace pv::test {
namespace {

const char kHeader[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: large\r\n"
    "\r\n"
    "the rest of the message is a hole\r\n";

std::string RunLog(uint64_t size, const char* status) {
  return "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + std::to_string(size) +
         " Stat=" + status + "\n";
}

TEST(SizesE2e, MessagesPastTwoAndFourGigabytesMeetTheirSizeLimits) {
  struct Case {
    const char* limit;
    uint64_t size;
  } cases[] = {
      {"1000", (uint64_t{1} << 31) + 1000},  // negative in 32 signed bits
      {"1000", (uint64_t{1} << 32) + 100},   // 100 in 32 bits: under the limit
      {"2047M", (uint64_t{1} << 31) + 1000}, // the largest limit in M that 32 bits hold
      {"2147483647", (uint64_t{1} << 32) + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " / " + std::to_string(c.size));
    Site site("USERS = joe\nLOCALS = localhost\nERRPOSTMASTER = NONE\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nSIZE = ") + c.limit +
                    "\nACTION = POP3\nTARGET = joe\n");
    const std::string message = site.WriteMessage("large.msg", kHeader);
    std::filesystem::resize_file(message, c.size);
    ProcessResult run = site.Run({"Main", message});
    EXPECT_EQ(run.exit_code, 1) << run.out;  // no rule delivered it
    EXPECT_EQ(site.LogTexts(), RunLog(c.size, "Bad"));
    EXPECT_FALSE(site.dir().Exists("mail/joe"));
    EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
  }
}

// The same limits let a message under them through.
TEST(SizesE2e, LargeLimitsStillLetSmallMessagesThrough) {
  for (const char* limit : {"2047M", "2147483647", "2097151K"}) {
    SCOPED_TRACE(limit);
    Site site("USERS = joe\nLOCALS = localhost\n");
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\nSIZE = ") + limit +
                    "\nACTION = POP3\nTARGET = joe\n");
    ProcessResult run = site.Run({"Main", site.WriteMessage("small.msg", kHeader)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(site.LogTexts(), RunLog(sizeof(kHeader) - 1, "Ok"));
    EXPECT_NE(site.Read("mail/joe").find(kHeader), std::string::npos);
  }
}

}  // namespace
}  // namespace pv::test
