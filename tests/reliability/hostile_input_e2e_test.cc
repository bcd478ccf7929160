// Hostile messages: NUL and 8-bit bytes, megabyte lines, a header that never
// ends, a To field folded over 50 MB and a Received line of 100,000 for
// clauses. Each is routed or reported with exact bytes, within a time limit,
// and the folded header within a bounded amount of memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {

namespace {

using namespace std::string_literals;

// One run of the built binary with a time limit, its peak memory taken from
// the kernel's account of the child.
struct TimedResult {
  int exit_code = -1;  // -1 when it died by a signal or was stopped
  int signal = 0;
  bool timed_out = false;
  long max_rss_kb = 0;  // includes what the test process held when it forked
  std::string out;
};

TimedResult RunTimed(Site& site, const std::vector<std::string>& args, int seconds) {
  std::vector<std::string> env_text;
  for (const auto& [key, value] : site.env()) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{POSTVANE_BINARY};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string root = site.root();

  TimedResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || chdir(root.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[65536];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd fd = {out[0], POLLIN, 0};
    int ready = poll(&fd, 1, left);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// A run that takes longer than this is taken for a hang.
constexpr int kTimeLimit = kSanitized ? 240 : 60;

const char kRules[] = "CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n";

// Stored mail with its leading envelope line, and a Date line right after
// it, replaced by fixed words: their moment is not known in advance. Only
// those two lines are looked at, however large the rest.
std::string Stamped(const std::string& bytes) {
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  static const std::regex kDateLine(R"(Date: [A-Z][a-z]{2}, \d\d? [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  size_t end = bytes.find("\r\n");
  if (end == std::string::npos || !std::regex_match(bytes.substr(0, end + 2), kFromLine)) return bytes;
  std::string out = "FROM\r\n";
  size_t next = bytes.find("\r\n", end + 2);
  if (next != std::string::npos && std::regex_match(bytes.substr(end + 2, next - end), kDateLine)) {
    out += "DATE\r\n";
    end = next;
  }
  return out + bytes.substr(end + 2);
}

std::string RunLog(const std::string& to, size_t size, const char* status = "Ok") {
  return "Cfg=Main From=carol@remote.test To=" + to + " Size=" + std::to_string(size) + " Stat=" + status + "\n";
}

std::string Header(const std::string& lines) { return "From: carol@remote.test\r\n" + lines; }

const std::string kMegabyte(1 << 20, 'm');

TEST(HostileInputE2e, OddBytesAndLongLinesAreStoredUnchanged) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  struct Case {
    const char* what;
    std::string message;
  } cases[] = {
      {"NUL bytes in the header and the body",
       Header("To: joe@localhost\r\nSubject: a\0b"s "\r\nX-Nul: \0\0\0"s "\r\n\r\nbo\0dy\r\n\0\r\n"s)},
      {"8-bit bytes in the header and every byte value in the body",
       Header("To: joe@localhost\r\nSubject: \x80\xe9\xff\r\nX-Name: \xc1\xd2\xd5\r\n\r\n" + every_byte + "\r\n")},
      {"a 1 MB Subject line", Header("To: joe@localhost\r\nSubject: " + kMegabyte + "\r\n\r\nbody\r\n")},
      {"a 1 MB line of an unknown field", Header("X-Long: " + kMegabyte + "\r\nTo: joe@localhost\r\n\r\nb\r\n")},
      {"a 1 MB To line: the part past 255 characters is not read",
       Header("To: joe@localhost, " + kMegabyte + "@localhost\r\n\r\nbody\r\n")},
      {"a 1 MB continuation line", Header("To: joe@localhost,\r\n " + kMegabyte + "\r\n\r\nbody\r\n")},
      {"a 1 MB body line", Header("To: joe@localhost\r\n\r\n" + kMegabyte + "\r\nlast\r\n")},
      {"a 1 MB body without any line end", Header("To: joe@localhost\r\n\r\n" + kMegabyte)},
      {"a header with no empty line", Header("To: joe@localhost\r\nSubject: s\r\n")},
      {"a header with no empty line and no last line end", Header("To: joe@localhost\r\nSubject: s")},
      {"a header of bare CR line ends", Header("To: joe@localhost\rSubject: s\r\rbody\r")},
      {"a header of 100,000 lines", Header("To: joe@localhost\r\n" + [] {
                                             std::string lines;
                                             for (int i = 0; i < 100000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
                                             return lines;
                                           }() + "\r\nbody\r\n")},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules(kRules);
    TimedResult r = RunTimed(site, {"Main", site.WriteMessage("a.msg", c.message)}, kTimeLimit);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(Stamped(site.Read("mail/joe")) == "FROM\r\n" + c.message) << c.what;
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"joe"}) << c.what;
    EXPECT_EQ(site.LogTexts(), RunLog("joe@localhost", c.message.size())) << c.what;
  }
}

// A rule that changes the sender makes the header be written anew: its
// copied lines pass through the line reader, while the body stays as it was.
class RewrittenHeader : public ::testing::Test {
 protected:
  RewrittenHeader() : site_("USERS = joe\n") {
    site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nMASQUERADE = example.org\nACTION = POP3\nTARGET = joe\n");
    TimedResult r = RunTimed(site_, {"Main", site_.WriteMessage("a.msg", kMessage)}, kTimeLimit);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    stored_ = site_.Read("mail/joe");
  }

  // The stored message with the given Subject line.
  static std::string Rewritten(const std::string& subject) {
    return "From: carol@example.org\r\nTo: joe@localhost\r\n" + subject + "\r\nX-Tail: t\r\n\r\n" + kBody;
  }

  static inline const std::string kSubject = "Subject: \0"s + kMegabyte;
  static inline const std::string kBody = "\0\xff"s + kMegabyte + "\r\n";
  static inline const std::string kMessage = Header("To: joe@localhost\r\n" + kSubject + "\r\nX-Tail: t\r\n\r\n" + kBody);
  Site site_;
  std::string stored_;
};

TEST_F(RewrittenHeader, AMegabyteHeaderLineLeavesTheRestOfTheMessageIntact) {
  const size_t from_line = stored_.find("\r\n") + 2;
  ASSERT_EQ(Stamped(stored_.substr(0, from_line)), "FROM\r\n");
  const std::string message = stored_.substr(from_line);
  const std::string head = "From: carol@example.org\r\nTo: joe@localhost\r\n" + kSubject.substr(0, 255);
  const std::string tail = "\r\nX-Tail: t\r\n\r\n" + kBody;
  EXPECT_EQ(message.compare(0, head.size(), head), 0);
  EXPECT_TRUE(message.size() >= head.size() + tail.size() &&
              message.compare(message.size() - tail.size(), tail.size(), tail) == 0);
  EXPECT_EQ(site_.LogTexts(), "Cfg=Main From=carol@example.org To=joe@localhost Size=" +
                                  std::to_string(message.size()) + " Stat=Ok\n");
}

// A rewritten header ends in an empty line even when the message had none,
// its lines end in CR LF whatever they ended in, and the body keeps its own.
TEST(HostileInputE2e, RewrittenHeaderEndsInCrLfAndAnEmptyLine) {
  struct Case {
    const char* what;
    std::string message;
    std::string stored;
  } cases[] = {
      {"no empty line, no last line end", Header("To: joe@localhost\r\nSubject: s"),
       "From: carol@example.org\r\nTo: joe@localhost\r\nSubject: s\r\n\r\n"},
      {"no empty line", Header("To: joe@localhost\r\nSubject: s\r\n"),
       "From: carol@example.org\r\nTo: joe@localhost\r\nSubject: s\r\n\r\n"},
      {"bare LF line ends", Header("To: joe@localhost\nSubject: \0s\n\nbody\n\0\n"s),
       "From: carol@example.org\r\nTo: joe@localhost\r\nSubject: \0s\r\n\r\nbody\n\0\n"s},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nMASQUERADE = example.org\nACTION = POP3\nTARGET = joe\n");
    TimedResult r = RunTimed(site, {"Main", site.WriteMessage("a.msg", c.message)}, kTimeLimit);
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_EQ(Stamped(site.Read("mail/joe")), "FROM\r\n" + c.stored) << c.what;
    EXPECT_EQ(site.LogTexts(), "Cfg=Main From=carol@example.org To=joe@localhost Size=" +
                                   std::to_string(c.stored.size()) + " Stat=Ok\n")
        << c.what;
  }
}

// A copied header line is written whole, however long: cutting it would
// change what the sender wrote. It is held in memory whole while it is
// copied, so the cost follows the line's length.
TEST_F(RewrittenHeader, ACopiedHeaderLineIsWrittenWhole) {
  EXPECT_TRUE(Stamped(stored_) == "FROM\r\n" + Rewritten(kSubject));
}

// Recipients the message names that are no mailbox are reported to the
// postmaster; their text never becomes a file name.
TEST(HostileInputE2e, HostileRecipientNamesAreUnknownUsers) {
  struct Case {
    const char* what;
    std::string local;  // the local part the To field names
  } cases[] = {
      {"a NUL byte", "jo\0e"s},
      {"a path", "../../etc/joe"},
      {"a path to a mailbox", "x/../joe"},
      {"8-bit bytes", "j\xf6\xe9"},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules(kRules);
    const std::string message = Header("To: " + c.local + "@localhost\r\nSubject: a\r\n\r\nbody\r\n");
    TimedResult r = RunTimed(site, {"Main", site.WriteMessage("a.msg", message)}, kTimeLimit);
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.out;
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{"postmaster"}) << c.what;
    EXPECT_EQ(Stamped(site.Read("mail/postmaster")),
              "FROM\r\nDATE\r\nFrom: Postvane@localhost\r\nTo: Postmaster@localhost\r\n"
              "Subject: Mail delivering error\r\n\r\n\r\nUnknown user \"" + c.local + "\".\r\n\r\n"
              "Original message:\r\n------------------------\r\n" + message +
              "------------------------\r\n\r\n * Postvane/2 Version 0.5.9a\r\n")
        << c.what;
    EXPECT_EQ(site.LogTexts(), RunLog(c.local + "@localhost", message.size(), "Bad")) << c.what;
    EXPECT_EQ(site.Files(""), (std::vector<std::string>{"postvane.log"})) << c.what;
  }
}

// 100,000 for clauses on one Received line, or folded one a line: only the
// first 255 characters of the value are looked at, so the first clause
// alone can name an envelope recipient. It comes before the To recipient,
// and the rule run delivers to its first matching recipient.
TEST(HostileInputE2e, ReceivedLineOfAHundredThousandForClauses) {
  auto clauses = [](const char* open, const char* close, const char* between) {
    std::string text = std::string("from relay.remote.test by here") + between + "for " + open + "joe@localhost" + close;
    for (int i = 1; i < 100000; ++i) {
      text += between;
      text += "for ";
      text += open + ("u" + std::to_string(i) + "@remote.test") + close;
    }
    return text + "; Tue, 22 Dec 2026 10:00:00 +0000";
  };
  struct Case {
    const char* what;
    std::string received;
    const char* mailbox;  // the first recipient's, who gets the message
  } cases[] = {
      {"one line, addresses in brackets", clauses("<", ">", " "), "joe"},
      {"folded, addresses in brackets", clauses("<", ">", "\r\n "), "joe"},
      {"one line, bare addresses", clauses("", "", " "), "ann"},
  };
  for (const Case& c : cases) {
    Site site("USERS = joe ann\n");
    site.WriteRules(kRules);
    const std::string message = Header("Received: " + c.received + "\r\nTo: ann@localhost\r\n\r\nbody\r\n");
    TimedResult r = RunTimed(site, {"Main", site.WriteMessage("a.msg", message)}, kTimeLimit);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{c.mailbox}) << c.what;
    EXPECT_TRUE(Stamped(site.Read("mail/" + std::string(c.mailbox))) == "FROM\r\n" + message) << c.what;
    EXPECT_EQ(site.LogTexts(), RunLog(c.mailbox + "@localhost"s, message.size())) << c.what;
  }
}

// 200,000 Received lines, each naming an envelope recipient, and a To field
// of 200,000 addresses: whether one envelope recipient is also a header
// recipient is found in linear time (comparing every pair took hours).
// When one is, the envelope recipients alone are routed, here all remote:
// nothing is delivered and the postmaster gets the report. When none is,
// the header recipients follow and the local one gets the message.
TEST(HostileInputE2e, EnvelopeAndHeaderRecipientsByTheHundredThousand) {
  constexpr int kCount = 200000;
  std::string received;
  for (int i = 0; i < kCount; ++i) received += "Received: by relay for <r" + std::to_string(i) + "@remote.test>\r\n";
  std::string to = "To: ann@localhost,\r\n";
  for (int i = 1; i < kCount; ++i) to += " u" + std::to_string(i) + "@remote.test,\r\n";
  struct Case {
    const char* what;
    const char* last_to;  // the To field's last address
    int exit_code;
    const char* mailbox;
  } cases[] = {
      {"no envelope recipient in the header", "u0@remote.test", 0, "ann"},
      {"the last envelope recipient in the header, in other letter case", "R199999@Remote.Test", 1, "postmaster"},
  };
  for (const Case& c : cases) {
    Site site("USERS = ann\n");
    site.WriteRules(kRules);
    const std::string message = Header(received + to + " " + c.last_to + "\r\n\r\nbody\r\n");
    auto began = std::chrono::steady_clock::now();
    TimedResult r = RunTimed(site, {"Main", site.WriteMessage("a.msg", message)}, kTimeLimit);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ time     ] %s: %.1f s\n", c.what, seconds);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.out;
    EXPECT_EQ(site.Files("mail"), std::vector<std::string>{c.mailbox}) << c.what;
    const std::string first = c.exit_code == 0 ? "ann@localhost" : "r0@remote.test";
    EXPECT_EQ(site.LogTexts(), RunLog(first, message.size(), c.exit_code == 0 ? "Ok" : "Bad")) << c.what;
  }
}

// Writes a message whose To field is folded over continuation lines until
// the field holds at least field_bytes bytes, without holding it in memory
// (the child's peak memory, as the kernel counts it, includes the test
// process's own). Returns the size of the field.
size_t WriteFoldedTo(const std::string& path, size_t field_bytes, bool one_address_a_line) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fputs("From: carol@remote.test\r\nSubject: folded\r\n", f);
  size_t field = 0;
  auto put = [&](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    field += text.size();
  };
  put("To: joe@localhost,\r\n");
  const std::string filler = " " + std::string(998, 'y') + "\r\n";
  for (int i = 0; field < field_bytes; ++i) {
    put(one_address_a_line ? "  user" + std::to_string(i) + "@remote.test,\r\n" : filler);
  }
  put(" last@remote.test\r\n");
  std::fputs("\r\nbody\r\n", f);
  std::fclose(f);
  return field;
}

// The stored copy is the envelope line and the message file, byte for byte
// (compared a block at a time, so that the test process stays small).
bool StoredWhole(const std::string& mailbox, const std::string& message) {
  FILE* stored = std::fopen(mailbox.c_str(), "rb");
  FILE* sent = std::fopen(message.c_str(), "rb");
  bool same = stored != nullptr && sent != nullptr;
  char line[64];
  same = same && std::fgets(line, sizeof line, stored) != nullptr && Stamped(line) == "FROM\r\n";
  static char a[65536], b[65536];
  while (same) {
    size_t n = std::fread(a, 1, sizeof a, stored);
    size_t m = std::fread(b, 1, sizeof b, sent);
    same = n == m && std::memcmp(a, b, n) == 0;
    if (n == 0) break;
  }
  if (stored != nullptr) std::fclose(stored);
  if (sent != nullptr) std::fclose(sent);
  return same;
}

// What the test process itself has resident, in KB: a child forked from it
// starts its peak from there.
long ResidentKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(HostileInputE2e, ToFieldFoldedOverFiftyMegabytes) {
  // The sanitizer build gives every allocation a guard zone and keeps freed
  // memory for a while: it routes a smaller field and bounds nothing.
  const size_t kField = kSanitized ? (8u << 20) : (50u << 20);
  // A child's peak counts the pages of this process that it was forked
  // from: memory that earlier tests of the process freed goes back first.
  malloc_trim(0);
  struct Case {
    const char* what;
    bool one_address_a_line;
    double per_field_byte;  // the bound of the peak, in bytes per byte of the field
  } cases[] = {
      // Every address is an entry of the To field and again of the
      // recipients; an entry takes about 70 bytes for a 23-byte line
      // (measured: 6.3 bytes per byte of the field).
      {"a short address on every line", true, 8},
      // Lines past 255 characters are cut: the value is at most a quarter
      // of the field.
      {"lines of 1,000 characters", false, 1},
  };
  Site small_site("USERS = joe\n");
  small_site.WriteRules(kRules);
  const std::string small = Header("To: joe@localhost\r\nSubject: small\r\n\r\n" + std::string(4000, 'b') + "\r\n");
  TimedResult baseline = RunTimed(small_site, {"Main", small_site.WriteMessage("a.msg", small)}, kTimeLimit);
  ASSERT_EQ(baseline.exit_code, 0) << baseline.out;
  std::printf("[ memory   ] a 4 KB message: peak %ld KB (the test process holds %ld KB)\n",
              baseline.max_rss_kb, ResidentKb());
  for (const Case& c : cases) {
    Site site("USERS = joe\n");
    site.WriteRules(kRules);
    const std::string message = site.dir().At("in/big.msg");
    const size_t field = WriteFoldedTo(message, kField, c.one_address_a_line);
    auto began = std::chrono::steady_clock::now();
    TimedResult r = RunTimed(site, {"Main", message}, kTimeLimit);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ memory   ] To field of %zu bytes, %s: peak %ld KB, %.1f s\n", field, c.what, r.max_rss_kb,
                seconds);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_TRUE(StoredWhole(site.dir().At("mail/joe"), message)) << c.what;
    EXPECT_EQ(site.LogTexts(), RunLog("joe@localhost", static_cast<size_t>(std::filesystem::file_size(message))))
        << c.what;
    if (!kSanitized) {
      // The child's peak includes the resident pages of this process, which
      // it was forked from (about 12 MB when the test runs alone), and a
      // few MB of its own.
      const long bound_kb =
          static_cast<long>(c.per_field_byte * static_cast<double>(field) / 1024) + ResidentKb() + 4 * 1024;
      EXPECT_LE(r.max_rss_kb, bound_kb) << c.what;
    }
  }
}

}  // namespace
}  // namespace pv::test
