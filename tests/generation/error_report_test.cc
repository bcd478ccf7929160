/*
 * Checks how SendDeliveryErrorReports delivers a report about a message that could not be sent.
 * With errcfg filled in, the copies go through a ReportRouter; with it empty, they are written
 * straight into mailbox files below maildir. The fixture builds a temporary mail and spool tree
 * and fills the run's settings. The tests then adjust a few settings, call Send and look at the
 * calls recorded by the fake router and at the files left on the disk. That router reads and
 * removes each report during the call, so whatever remains in the spool directory afterwards was
 * left there by the reporting code.
 */
#include "generation/error_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

const std::string kMessage = "From: carol@x.test\r\nSubject: s\r\n\r\nbody\r\n";

// Records each routed report and deletes its file, as the pipeline would.
class FakeRouter : public ReportRouter {
 public:
  struct Call {
    std::string config;
    std::vector<std::string> from;
    std::vector<std::string> to;
    std::string file;
    std::string bytes;
    unsigned permissions = 0;
  };

  // Bytes and permission bits are taken before the file is removed, because nothing is left to
  // inspect once the call returns. Addresses are copied into plain strings, so a recorded call
  // does not depend on the lists passed in.
  void Route(const Str& config, const AddressList& from, const AddressList& to,
             const std::string& report_file) override {
    Call call;
    call.config = config.str();
    for (const AddressEntry& e : from) call.from.push_back(e.address.str());
    for (const AddressEntry& e : to) call.to.push_back(e.address.str());
    call.file = report_file;
    call.bytes = test::ReadFile(report_file);
    struct stat st {};
    // The mask drops the file type bits, so the value compares directly with 0600. If stat fails
    // the field stays 0 and that comparison fails.
    if (stat(report_file.c_str(), &st) == 0) call.permissions = st.st_mode & 0777;
    std::filesystem::remove(report_file);
    calls.push_back(call);
  }

  std::vector<Call> calls;
};

// Gives the text of the first To field, or an empty string if there is none. The pattern needs a
// CR LF before the field, so a To field on the very first line is not found; the reports begin
// with a Date or an envelope line.
std::string ToLine(const std::string& bytes) {
  std::smatch m;
  if (std::regex_search(bytes, m, std::regex("\r\nTo: ([^\r]*)\r\n"))) return m[1];
  return "";
}

// The report with its clock readings replaced.
std::string Unstamped(const std::string& bytes) {
  // The day must have two digits here, while the Date pattern accepts one or two. A stamp in
  // another layout stays in the text and makes the comparisons fail.
  static const std::regex kFromLine(
      R"(From Postvane [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  static const std::regex kDateLine(
      R"(Date: [A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  return std::regex_replace(std::regex_replace(bytes, kFromLine, "FROM\r\n"), kDateLine,
                            "DATE\r\n");
}

// Collects the distinct boundaries, so repeated uses of one boundary within a report count once.
std::set<std::string> Boundaries(const std::string& bytes) {
  static const std::regex kBoundary(R"(PV[0-9A-F]{16}\.KoLiBrIk/here\.test)");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), kBoundary);
       it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

class ErrorReportTest : public ::testing::Test {
 protected:
  // The two postmasters cover both forms of entry, a bare user name and an address with a domain.
  // The directory settings keep their final slash, which the rerouting test relies on when it
  // compares a report's directory with spooldir.
  ErrorReportTest() {
    dir_.MakeDirectory("mail");
    dir_.MakeDirectory("spool");
    Settings& s = run_.settings;
    s.maildir = dir_.At("mail/");
    s.spooldir = dir_.At("spool/");
    s.locals.Add("here.test");
    s.postmasters.Add("pm1");
    s.postmasters.Add("boss@else.test");
    s.users.Add("pm1");
    dir_.Write("in/message", kMessage);
    message_file_ = dir_.At("in/message");
    sender_.address = "carol@x.test";
  }

  ReportedMessage Message(bool with_sender) {
    ReportedMessage m;
    m.message_file = message_file_;
    // Null means that the caller named no sender. Otherwise the pointer leads to a fixture member,
    // which outlives the call.
    m.caller_sender = with_sender ? &sender_ : nullptr;
    return m;
  }

  void Send(bool with_sender) {
    SendDeliveryErrorReports(run_, Message(with_sender), "Unknown user \"nobody\".", router_);
  }

  std::vector<std::string> Files(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code argument, a directory that does not exist gives an empty list and no
    // exception, so spool/BAD can be checked whether or not it was created.
    for (const auto& e : std::filesystem::directory_iterator(dir_.At(relative), ec)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::TempDir dir_;
  pv::Run run_;
  FakeRouter router_;
  std::string message_file_;
  AddressEntry sender_;
};

TEST_F(ErrorReportTest, ReroutedCopiesGoToTheRouterUnderErrcfg) {
  run_.settings.errcfg = "Errors";
  run_.settings.erruser = kReportHeader;
  run_.settings.usemime = true;
  Send(true);

  ASSERT_EQ(router_.calls.size(), 3u);
  const std::vector<std::string> to_lists[] = {{"pm1"}, {"boss@else.test"}, {"carol@x.test"}};
  const std::string to_lines[] = {"Postmaster@here.test", "Postmaster@here.test", "carol@x.test"};
  // All three copies feed this one set: a size of 1 shows both that a boundary is present and that
  // the copies share it.
  std::set<std::string> boundaries;
  for (size_t i = 0; i < 3; ++i) {
    const FakeRouter::Call& call = router_.calls[i];
    EXPECT_EQ(call.config, "Errors");
    EXPECT_EQ(call.from, std::vector<std::string>{"Postvane@here.test"});
    EXPECT_EQ(call.to, to_lists[i]);
    EXPECT_EQ(std::filesystem::path(call.file).parent_path().string() + "/",
              run_.settings.spooldir);
    EXPECT_EQ(call.permissions, 0600u);
    EXPECT_EQ(call.bytes.rfind("Date: ", 0), 0u) << "a routed copy has no envelope line";
    EXPECT_EQ(ToLine(call.bytes), to_lines[i]);
    for (const std::string& b : Boundaries(call.bytes)) boundaries.insert(b);
  }
  EXPECT_EQ(boundaries.size(), 1u) << "one boundary for all copies of a report";
  // The postmasters' mode is left at its default and gives the whole message, while the sender's
  // copy follows erruser and carries only the header.
  EXPECT_NE(router_.calls[0].bytes.find("See original message in next part.."), std::string::npos);
  EXPECT_NE(router_.calls[2].bytes.find("See original message header in next part.."),
            std::string::npos);
  EXPECT_TRUE(Files("spool").empty());
  EXPECT_TRUE(Files("mail").empty());
}

// One combination of settings and the number of Route calls it must cause: 3 is two postmasters
// plus the sender, 2 is the postmasters alone, 0 means the router is not used.
struct SenderCase {
  const char* name;
  const char* errcfg;
  int erruser;
  bool with_sender;
  size_t routed;
};

TEST_F(ErrorReportTest, SenderCopyNeedsErruserErrcfgAndACallerSender) {
  const SenderCase cases[] = {
      {"all three", "Errors", kReportBody, true, 3},
      {"sender only from the header", "Errors", kReportBody, false, 2},
      {"ERRUSER NONE", "Errors", kReportNone, true, 2},
      {"ERRCFG empty", "", kReportBody, true, 0},
  };
  for (const SenderCase& c : cases) {
    router_.calls.clear();
    run_.settings.errcfg = c.errcfg;
    run_.settings.erruser = c.erruser;
    Send(c.with_sender);
    EXPECT_EQ(router_.calls.size(), c.routed) << c.name;
  }
}

TEST_F(ErrorReportTest, DirectCopiesGoIntoEachPostmastersMailbox) {
  // The old content has no line end, so the append has to supply the separation: two CR LF pairs
  // come before the new envelope line. The other mailbox does not exist yet and must begin with
  // the envelope line at once.
  dir_.Write("mail/pm1", "old");
  Send(true);
  EXPECT_TRUE(router_.calls.empty());
  std::string pm1 = dir_.Read("mail/pm1");
  std::string boss = dir_.Read("mail/boss");
  ASSERT_EQ(pm1.rfind("old\r\n\r\nFrom Postvane ", 0), 0u) << pm1;
  ASSERT_EQ(boss.rfind("From Postvane ", 0), 0u) << boss;
  // The mailbox is the entry's part before "@"; the To field stays the same.
  EXPECT_EQ(ToLine(pm1), "Postmaster@here.test");
  EXPECT_EQ(ToLine(boss), "Postmaster@here.test");
  EXPECT_EQ(Unstamped(pm1), "old\r\n\r\n" + Unstamped(boss));
  // Shows that both patterns matched: FROM and DATE, each with CR LF, make 12 characters.
  EXPECT_EQ(Unstamped(boss).substr(0, 12), "FROM\r\nDATE\r\n");
}

TEST_F(ErrorReportTest, FileModeSavesOneCopyPerPostmaster) {
  run_.settings.errpostmaster = kReportFile;
  run_.settings.usemime = true;
  Send(false);
  std::vector<std::string> saved = Files("spool/BAD");
  ASSERT_EQ(saved.size(), 2u);
  // Comparing the sets of names ties each report to a saved file of its own. If both reports named
  // the same file, this set would hold one entry against two in the expected set.
  std::set<std::string> named;
  for (const char* mailbox : {"mail/pm1", "mail/boss"}) {
    std::string report = dir_.Read(mailbox);
    std::smatch m;
    static const std::regex kNamed("\r\nMessage file: ([^\r]*)\r\n\r\n \\* Postvane");
    ASSERT_TRUE(std::regex_search(report, m, kNamed)) << report;
    named.insert(m[1]);
    EXPECT_EQ(report.find("MIME-Version"), std::string::npos) << "a FILE report is plain";
  }
  std::set<std::string> expected;
  for (const std::string& name : saved) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{1,8}\.MSG)"))) << name;
    EXPECT_EQ(dir_.Read("spool/BAD/" + name), kMessage);
    expected.insert(dir_.At("spool/BAD/" + name));
  }
  EXPECT_EQ(named, expected);
}

TEST_F(ErrorReportTest, NoneWritesNothing) {
  run_.settings.errpostmaster = kReportNone;
  run_.settings.erruser = kReportNone;
  // With a configuration named, a report would have reached the router, so the empty call list
  // shows that the modes stopped it.
  run_.settings.errcfg = "Errors";
  Send(true);
  EXPECT_TRUE(router_.calls.empty());
  EXPECT_TRUE(Files("mail").empty());
  EXPECT_TRUE(Files("spool").empty());
}

struct FailureCase {
  const char* name;
  const char* errcfg;
  int errpostmaster;
};

// Crosses both delivery ways with the whole-message and FILE modes, since each pair could leave
// something different behind: a longer mailbox, a report in the spool directory or a saved copy in
// BAD.
TEST_F(ErrorReportTest, FailedReportLeavesNoTrace) {
  const FailureCase cases[] = {
      {"direct", "", kReportBody},
      {"direct FILE", "", kReportFile},
      {"rerouted", "Errors", kReportBody},
      {"rerouted FILE", "Errors", kReportFile},
  };
  dir_.Write("mail/pm1", "old");
  std::filesystem::remove(message_file_);
  for (const FailureCase& c : cases) {
    run_.settings.errcfg = c.errcfg;
    run_.settings.errpostmaster = c.errpostmaster;
    try {
      Send(true);
      // Records the failure without leaving the test, so the checks of the disk and the remaining
      // cases still run.
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const FatalExit& exit) {
      EXPECT_EQ(exit.log_text, "FATAL ERROR: Cannot open file (8) " + message_file_ + ". Code=110")
          << c.name;
    }
    EXPECT_EQ(dir_.Read("mail/pm1"), "old") << c.name;
    EXPECT_TRUE(Files("spool").empty()) << c.name;
    EXPECT_TRUE(Files("spool/BAD").empty()) << c.name;
    EXPECT_TRUE(router_.calls.empty()) << c.name;
  }
}

}  // namespace
}  // namespace pv
