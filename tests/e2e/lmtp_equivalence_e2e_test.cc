// One LMTP connection that hands over 1,000 varied messages stores exactly
// what 1,000 separate command-line runs store for them: every byte of every
// mailbox, every spool file and every log line, and each recipient's reply
// matches the exit code of its run (250 for 0, 550 5.1.1 for 67, 4xx for 75).
//
// Each recipient of a transaction is one command-line run with
// --recipient=R and, on standard input, what the front door hands its runs:
// the envelope line made from MAIL FROM, then the message with LF line ends.
// What must differ is normalised, and only that: the clock readings
// (envelope lines' dates, Date lines, the log's date and time), the site's root
// directory in the texts, and the names of spool files (random numbers),
// whose contents are compared as a sorted list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

const char kConfig[] =
    "USERS = joe mary ann boris\n"
    "POP3TYPE = MBOX\n"
    "EXITCODES = SYSEXITS\n"
    "ALIAS = ann@localhost team@localhost\n"
    "ERRPOSTMASTER = BODY\n";

// Rules that hit and miss: spam into a spool, KOI8-R mail translated for
// boris, large mail into a spool as well, a rule naming a user that does
// not exist (a failed delivery), and everything else to the local part.
std::string Rules(const std::string& root) {
  return "CONFIG = Inbound\n"
         "FROM = *@spam.test\nTO = *\nACTION = SPOOL\nTARGET = " + root + "/spam/\nSTOP = yes\n"
         "FROM = *\nTO = boris@LOCALS\nXLAT = WIN\nACTION = POP3\nTARGET = boris\nSTOP = yes\n"
         "XLAT = NONE\n"
         "TO = bob@*\nACTION = POP3\nTARGET = robert\nSTOP = yes\n"
         "TO = *\nSIZE = 20K\nACTION = SPOOL\nTARGET = " + root + "/big/\n"
         "SIZE = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\nSTOP = yes\n";
}

struct Transaction {
  std::string sender;
  std::vector<std::string> recipients;
  std::string message;  // with CR LF line ends, as on the wire before dot stuffing
};

std::vector<Transaction> VariedTransactions(int count) {
  std::mt19937 random(20261225);
  const std::vector<std::string> senders = {"carol@remote.test", "", "boss@spam.test", "x.y+tag@sub.remote.test",
                                            "Quoted.Name@remote.test"};
  const std::vector<std::string> recipients = {"joe@localhost",  "mary@localhost", "team@localhost",
                                               "boris@localhost", "zed@localhost",  "bob@localhost",
                                               "joe@elsewhere.test"};
  std::vector<Transaction> out;
  for (int i = 0; i < count; ++i) {
    Transaction t;
    t.sender = senders[random() % senders.size()];
    const int n = 1 + static_cast<int>(random() % 3);
    for (int r = 0; r < n; ++r) t.recipients.push_back(recipients[random() % recipients.size()]);
    const bool koi = random() % 4 == 0;
    std::string m = "From: " + (t.sender.empty() ? std::string("daemon@remote.test") : t.sender) + "\r\n";
    m += "To: " + t.recipients.front() + "\r\n";
    m += "Subject: message " + std::to_string(i) + "\r\n";
    m += "Message-ID: <" + std::to_string(i) + "@remote.test>\r\n";
    if (koi) m += "Content-Type: text/plain; charset=koi8-r\r\n";
    m += "\r\n";
    const int lines = static_cast<int>(random() % 60) + (i % 97 == 0 ? 600 : 0);
    for (int l = 0; l < lines; ++l) {
      switch (random() % 8) {
        case 0:
          m += ".a line with a leading dot\r\n";
          break;
        case 1:
          m += "From the body, which an mbox must quote\r\n";
          break;
        case 2:
          m += std::string(300 + random() % 3000, 'w') + "\r\n";
          break;
        case 3:
          if (koi) {
            for (int b = 0; b < 40; ++b) m += static_cast<char>(0xC0 + random() % 64);
            m += "\r\n";
            break;
          }
          [[fallthrough]];
        default:
          m += "line " + std::to_string(l) + " of message " + std::to_string(i) + "\r\n";
      }
    }
    t.message = m;
    out.push_back(std::move(t));
  }
  return out;
}

std::string DotStuffed(const std::string& message) {
  std::string out;
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string Lf(const std::string& message) {
  std::string out;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    out += message[i];
  }
  return out;
}

// What a command-line run reads on standard input for a transaction.
std::string HandedOver(const Transaction& t) {
  return "From " + (t.sender.empty() ? std::string("MAILER-DAEMON") : t.sender) + " Thu Dec 25 21:56:36 2026\n" +
         Lf(t.message);
}

// Whether text ends in an asctime reading, "Thu Dec 25 21:56:36 2026".
bool EndsInAsctime(std::string_view text) {
  if (text.size() < 24) return false;
  std::string_view t = text.substr(text.size() - 24);
  return t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && t[19] == ' ';
}

// Line by line (a full regular expression is slow on megabytes): the clock
// reading of an envelope line (also when a report quotes it), the value of a Date line, and the date and
// time in front of a log entry.
std::string Normalised(const std::string& bytes, const std::string& root, bool log) {
  std::string out;
  out.reserve(bytes.size());
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    std::string_view line(bytes.data() + start, end - start);
    std::string_view body = line;
    std::string_view ending;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    ending = line.substr(body.size());
    if (log && body.size() >= 20) {
      out += "<stamp> ";
      out.append(body.substr(20));
    } else if (body.find("From ") != std::string_view::npos && EndsInAsctime(body)) {
      out.append(body.substr(0, body.size() - 24));
      out += "<asctime>";
    } else if (body.rfind("Date: ", 0) == 0) {
      out += "Date: <date>";
    } else {
      out.append(body);
    }
    out.append(ending);
    start = end;
  }
  return WithoutRoot(std::move(out), root);
}

// Every file below the site's mail, spam and big directories and the log:
// mailboxes by name, spool files as the sorted list of their contents.
std::vector<std::string> Stored(const Site& site) {
  std::vector<std::string> out;
  for (const std::string& name : site.Files("mail")) {
    out.push_back("mail/" + name + ":\n" + Normalised(site.Read("mail/" + name), site.root(), false));
  }
  for (const char* spool : {"spam", "big"}) {
    std::vector<std::string> contents;
    for (const std::string& name : site.Files(spool)) {
      contents.push_back(Normalised(site.Read(std::string(spool) + "/" + name), site.root(), false));
    }
    std::sort(contents.begin(), contents.end());
    out.push_back(std::string(spool) + ": " + std::to_string(contents.size()) + " files");
    out.insert(out.end(), contents.begin(), contents.end());
  }
  out.push_back("log:\n" + Normalised(site.Read("postvane.log"), site.root(), true));
  out.push_back("spool: " + std::to_string(site.Files("spool").size()) + " files");
  return out;
}

void Prepare(Site& site) {
  site.dir().MakeDirectory("spam");
  site.dir().MakeDirectory("big");
  site.WriteRules(Rules(site.root()));
}

// The two sites live in memory where the machine has a memory file system:
// the test compares bytes, and two thousand runs' syncs on a disk would make
// it slow for nothing.
class MemoryTempDirectory {
 public:
  MemoryTempDirectory() {
    const char* old = getenv("TMPDIR");
    if (old != nullptr) old_ = old, had_ = true;
    struct stat st = {};
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
      setenv("TMPDIR", "/dev/shm", 1);
    }
  }
  ~MemoryTempDirectory() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A thousand; under the sanitizers, whose runs are many times slower, a
// fifth of them, so that the build stays within the test's time limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTransactions = 200;
#else
constexpr int kTransactions = 1000;
#endif

TEST(LmtpEquivalenceE2e, AThousandTransactionsOverOneConnectionStoreWhatAThousandRunsStore) {
  const std::vector<Transaction> transactions = VariedTransactions(kTransactions);
  MemoryTempDirectory in_memory;

  Site lmtp(kConfig);
  Prepare(lmtp);
  std::string input = "LHLO mx.test\r\n";
  for (const Transaction& t : transactions) {
    input += "MAIL FROM:<" + t.sender + ">\r\n";
    for (const std::string& r : t.recipients) input += "RCPT TO:<" + r + ">\r\n";
    input += "DATA\r\n" + DotStuffed(t.message) + ".\r\n";
    // Failures in between: a command refused, a transaction given up.
    if (t.recipients.size() == 2) input += "RSET\r\nMAIL FROM:<gone@remote.test>\r\nRCPT TO:<joe@localhost>\r\nRSET\r\n";
  }
  input += "QUIT\r\n";
  ProcessResult served = lmtp.Run({"--lmtp", "Inbound"}, input);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  // The replies after each DATA, one per recipient.
  std::vector<std::string> replies;
  {
    std::istringstream lines(served.out);
    std::string line;
    bool after_data = false;
    while (std::getline(lines, line)) {
      if (line.rfind("354 ", 0) == 0) {
        after_data = true;
        continue;
      }
      if (after_data && line.size() > 4 && line[3] == ' ' && line.find(" <") != std::string::npos &&
          line.rfind("250 2.1", 0) != 0) {
        replies.push_back(line.substr(0, 3));
      } else {
        after_data = false;
      }
    }
  }

  Site runs(kConfig);
  Prepare(runs);
  std::vector<std::string> expected_replies;
  int codes[3] = {0, 0, 0};
  for (const Transaction& t : transactions) {
    for (const std::string& r : t.recipients) {
      ProcessResult run = runs.Run({"--recipient=" + r, "Inbound"}, HandedOver(t));
      const std::string reply = run.exit_code == 0 ? "250" : run.exit_code == 67 ? "550" : "451";
      expected_replies.push_back(reply);
      ++codes[run.exit_code == 0 ? 0 : run.exit_code == 67 ? 1 : 2];
    }
  }
  // The mix holds deliveries, bounces and deferrals.
  EXPECT_GT(codes[0], kTransactions / 2);
  EXPECT_GT(codes[1], kTransactions / 10);
  EXPECT_GT(codes[2], kTransactions / 10);
  EXPECT_EQ(replies, expected_replies);

  const std::vector<std::string> stored_by_lmtp = Stored(lmtp);
  const std::vector<std::string> stored_by_runs = Stored(runs);
  ASSERT_EQ(stored_by_lmtp.size(), stored_by_runs.size());
  for (size_t i = 0; i < stored_by_lmtp.size(); ++i) {
    EXPECT_TRUE(stored_by_lmtp[i] == stored_by_runs[i])
        << "item " << i << " differs: " << stored_by_lmtp[i].substr(0, 300) << "\n---\n"
        << stored_by_runs[i].substr(0, 300);
  }
}

}  // namespace
}  // namespace pv::test
