// A recipient handed over as --recipient=ADDR by a mail server is an address
// and nothing else: one that begins with "%" is an unknown user, reported to
// the postmaster, and no file is read for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

TEST(LiteralRecipientE2e, APercentRecipientIsAnUnknownUserNotAListFile) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n");
  // Read as a list file, this would name joe.
  site.dir().Write("rcpt", "joe@localhost\n");
  const std::string recipient = "%" + site.dir().At("rcpt");
  const std::string message = "From: carol@remote.test\r\nSubject: a\r\n\r\nbody\r\n";
  ProcessResult run = site.Run({"--recipient=" + recipient, "Main"}, message);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"postmaster"});
  const std::string report = site.Read("mail/postmaster");
  EXPECT_NE(report.find("\r\n\r\nUnknown user \"" + recipient + "\".\r\n"), std::string::npos) << report;
  EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@remote.test To=" + recipient + "@localhost Size=" +
                                 std::to_string(message.size()) + " Stat=Bad\n");
}

}  // namespace
}  // namespace pv::test
