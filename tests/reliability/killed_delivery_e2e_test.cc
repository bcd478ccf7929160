// A run killed outright (SIGKILL, as a mail server's time limit or the
// out-of-memory killer does) in the middle of a large delivery, then one
// normal delivery: a reader finds every message whole or not at all, and no
// fragment followed by another message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/fault_support.h"
#include "support/tail_records.h"
#include "support/site.h"

namespace pv::test {
namespace {

const char kRules[] =
    "CONFIG = Main\n"
    "FROM = *\n"
    "TO = *@LOCALS\n"
    "ACTION = POP3\n"
    "TARGET = *\n";

std::string Message(const std::string& subject, size_t bytes) {
  std::string m = "From: Carol <carol@remote.test>\r\nTo: joe@localhost\r\nSubject: " + subject +
                  "\r\n\r\n";
  m.reserve(bytes + 80);
  for (size_t line = 0; m.size() < bytes; ++line) {
    m += "line " + std::to_string(line) + " of the message " + subject + "\r\n";
  }
  return m;
}

// A "From " line as the program writes it.
const std::string kFromLine =
    "From Postvane [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}\r\n";

std::string Quoted(const std::string& bytes) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(bytes, special, R"(\$&)");
}

struct LayoutCase {
  const char* pop3type;  // or the spool action
  bool single_file;       // appends to one file (for a spool: INDEX.LST)
  std::string separator;  // what opens every message of a single file
  bool spool = false;     // a SPOOL2 or WSPOOL delivery into q/
};

void PrintTo(const LayoutCase& layout, std::ostream* out) { *out << layout.pop3type; }

class KilledDeliveryE2e : public ::testing::TestWithParam<LayoutCase> {
 protected:
  KilledDeliveryE2e()
      : site_("USERS = joe\nLOCALS = localhost\nPOP3TYPE = " +
              std::string(GetParam().spool ? "WEASEL" : GetParam().pop3type) + "\n") {
    if (GetParam().spool) {
      site_.dir().MakeDirectory("q");
      site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nACTION = " + std::string(GetParam().pop3type) +
                       "\nTARGET = " + site_.dir().At("q") + "\n");
    } else {
      site_.WriteRules(kRules);
    }
  }

  std::string Directory() const { return GetParam().spool ? "q" : "mail/joe"; }
  std::string Mailbox() const { return site_.dir().At(Directory()); }

  uint64_t SizeNow() const {
    struct stat st;
    return stat(Mailbox().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // The bytes written so far into a hidden file of the mailbox directory.
  uint64_t HiddenBytesNow() const {
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Mailbox(), ec)) {
      if (entry.path().filename().string()[0] == '.') bytes += entry.file_size(ec);
    }
    return bytes;
  }
  std::vector<std::string> MessageFiles() const {
    std::vector<std::string> bytes;
    for (const std::string& name : site_.Files(Directory())) {
      if (name[0] != '.' && name != "INDEX.LST") bytes.push_back(site_.Read(Directory() + "/" + name));
    }
    return bytes;
  }

  // Starts a delivery of `input` and kills it once part of its message is
  // written. True when the kill came while the message was being written.
  bool KillMidway(const std::string& input, uint64_t old_size, size_t message_size) {
    ProcessSpec spec;
    spec.args = {"Main", input};
    spec.env = site_.env();
    spec.cwd = site_.root();
    BackgroundRun run(spec);
    if (!run.started()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool midway = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t written = GetParam().single_file && !GetParam().spool
                                   ? SizeNow() - std::min(SizeNow(), old_size)
                                   : HiddenBytesNow();
      if (written > 0) {
        run.Signal(SIGKILL);
        midway = written < message_size;
        break;
      }
    }
    bool timed_out = false;
    ProcessResult result = run.Wait(std::chrono::seconds(20), &timed_out);
    return midway && result.signal == SIGKILL;
  }

  Site site_;
};

TEST_P(KilledDeliveryE2e, AKilledDeliveryLeavesNothingHalfForTheNextOne) {
  const LayoutCase& layout = GetParam();
  const std::string old_message = Message("old", 200);
  const std::string large = Message("large", 32 << 20);
  const std::string next = Message("next", 300);
  ASSERT_EQ(site_.Run({"Main", site_.WriteMessage("old.msg", old_message)}).exit_code, 0);
  const bool appends = layout.single_file && !layout.spool;
  const std::string before = appends ? site_.Read("mail/joe") : std::string();
  const std::string large_input = site_.WriteMessage("large.msg", large);

  bool midway = false;
  for (int attempt = 0; attempt < 5 && !midway; ++attempt) {
    midway = KillMidway(large_input, before.size(), large.size());
    if (!appends) {
      // Killed before its name was given: no message file beyond the old one.
      EXPECT_EQ(MessageFiles().size(), 1u) << "attempt " << attempt;
    } else if (!midway) {
      site_.dir().Write("mail/joe", before);  // too late: start again
      std::filesystem::remove(site_.dir().At("mail/.joe.pv-tail"));
    }
  }
  if (!midway) PV_FAULT_UNAVAILABLE("no kill came in the middle of the delivery");

  ASSERT_EQ(site_.Run({"Main", site_.WriteMessage("next.msg", next)}).exit_code, 0);
  if (appends) {
    const std::regex expected(Quoted(before) + "\r\n\r\n" + Quoted(layout.separator) + kFromLine +
                              Quoted(next));
    const std::string now = site_.Read("mail/joe");
    ASSERT_LT(now.size(), before.size() + next.size() + 100)
        << "a fragment of the killed delivery stayed before the next message";
    EXPECT_TRUE(std::regex_match(now, expected)) << now;
    // Rewritten in place by the next delivery, which says no append is in
    // progress now.
    EXPECT_TRUE(IsIdleTailRecord(site_.dir().At("mail/.joe.pv-tail")));
  } else {
    std::vector<std::string> messages = MessageFiles();
    ASSERT_EQ(messages.size(), 2u);
    if (messages[0].find("Subject: old") == std::string::npos) std::swap(messages[0], messages[1]);
    // A mailbox message opens with a "From " line, a queue file with its
    // header and the addresses, a spool message with nothing.
    const std::string lead = !layout.spool ? kFromLine
                             : layout.single_file ? std::string()
                                                  : std::string("V000\\x00{5}\\x01") + "[^(]*\\([^)]*\\)";
    EXPECT_TRUE(std::regex_match(messages[0], std::regex(lead + Quoted(old_message))));
    EXPECT_TRUE(std::regex_match(messages[1], std::regex(lead + Quoted(next))));
    if (layout.spool && layout.single_file) {
      // One index line per message in place, none for the killed one.
      const std::string index = site_.Read("q/INDEX.LST");
      EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2) << index;
      EXPECT_TRUE(IsIdleTailRecord(site_.dir().At("q/.INDEX.LST.pv-tail")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KilledDeliveryE2e,
    ::testing::Values(LayoutCase{"POP3D", true, ""},
                      LayoutCase{"UUPC_EXT", true, std::string(20, '\x01') + "\r\n"},
                      LayoutCase{"WEASEL", false, ""}, LayoutCase{"OS2POPS", false, ""},
                      LayoutCase{"SPOOL2", true, "", true}, LayoutCase{"WSPOOL", false, "", true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
      std::string name = info.param.pop3type;
      return name == "UUPC_EXT" ? std::string("UUPC") : name;
    });

}  // namespace
}  // namespace pv::test
