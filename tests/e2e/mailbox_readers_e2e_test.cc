// The mailboxes of the Linux layouts read back by Python's mailbox module:
// the quick part of tests/integration/readers.py (the tricky messages, every
// one read once and as sent), which the integration run repeats with formail
// and Dovecot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace pv::test {
namespace {

TEST(MailboxReadersE2e, PythonsMboxAndMaildirReadEveryMessageAsSent) {
  TempDir work;
  ProcessSpec spec;
  spec.binary = "/usr/bin/env";
  spec.args = {"python3", std::string(POSTVANE_SOURCE_DIR) + "/tests/integration/readers.py", "--quick",
               "--binary", POSTVANE_BINARY, "--work", work.path()};
  const char* path = std::getenv("PATH");
  spec.env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}};
  ProcessResult run = RunProcess(spec);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find(" passed, 0 failed\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("not ok"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace pv::test
