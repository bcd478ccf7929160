// Load: many copies of the program at once, all writing into the same
// mailboxes, the same spool directory and the same log. Afterwards every
// message is stored exactly once and whole, the shared index names every
// spool file once, and the log holds one whole line per run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/site.h"

namespace pv::test {
namespace {

constexpr int kWorkers = 64;
// Each run is one process. The sanitizer build starts a process about ten
// times slower than the release build (all 6,400 runs took 200 s on two
// cores there, against 25 s in the release build), so it runs a quarter of
// the messages per worker, still with 64 writers at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRunsPerWorker = 25;
#else
constexpr int kRunsPerWorker = 100;
#endif

// The mailbox layouts, each with a main configuration of its own; a
// run takes one of them by -c and delivers into that mailbox and into the
// shared SPOOL2 directory.
struct Layout {
  const char* config;   // file name under etc/
  const char* mailbox;  // the mailbox name, also the recipient's local part
  const char* lines;    // the main configuration lines of the layout
};
const Layout kLayouts[] = {
    {"POP3D.CFG", "pop", "POP3TYPE = POP3D\n"},
    {"UUPC.CFG", "uupc", "POP3TYPE = UUPC_EXT\nMAILEXT = MBX\n"},
    {"WEASEL.CFG", "weasel", "POP3TYPE = WEASEL\n"},
    {"MBOX.CFG", "mbox", "POP3TYPE = MBOX\n"},
    {"MAILDIR.CFG", "maildir", "POP3TYPE = MAILDIR\n"},
};
constexpr int kLayoutCount = 5;

int LayoutOf(int worker, int run) { return (worker + run) % kLayoutCount; }

std::string Sender(int worker, int run) {
  return "w" + std::to_string(worker) + "m" + std::to_string(run) + "@remote.test";
}

std::string MessageId(int worker, int run) {
  return "<" + std::to_string(worker) + "." + std::to_string(run) + "@load.test>";
}

// A message of its own for every run: unique sender, Message-ID and body.
// Most are a few lines long; every 23rd spans several 64 KiB blocks.
std::string Message(int worker, int run) {
  std::string id = std::to_string(worker) + "." + std::to_string(run);
  std::string m = "From: " + Sender(worker, run) + "\r\n" + "To: " +
                  kLayouts[LayoutOf(worker, run)].mailbox + "@localhost\r\n" +
                  "Message-ID: " + MessageId(worker, run) + "\r\n" + "Subject: load " + id +
                  "\r\n\r\n";
  int lines = (worker * 31 + run * 17) % 23 == 0 ? 2500 : 1 + (worker * 7 + run * 13) % 40;
  for (int k = 0; k < lines; ++k) {
    m += "message " + id + " line " + std::to_string(k) + " ..........................................\r\n";
  }
  return m;
}

// The Message-ID of a stored message, empty when there is none.
std::string IdOf(const std::string& bytes) {
  static const std::regex kId(R"(\r\nMessage-ID: (<\d+\.\d+@load\.test>)\r\n)");
  std::smatch m;
  if (!std::regex_search(bytes, m, kId)) return "";
  return m[1];
}

// Removes the envelope line the mailbox adds in front of a message; false
// when the stored text does not begin with one.
bool StripFromLine(std::string& stored) {
  static const std::regex kFromLine(
      R"(From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n)");
  size_t end = stored.find("\r\n");
  if (end == std::string::npos || !std::regex_match(stored.substr(0, end + 2), kFromLine)) return false;
  stored.erase(0, end + 2);
  return true;
}

// Splits a single-file mailbox into its stored messages, each beginning
// with its envelope line: the first stands at the start of the file after
// `lead`, every later one follows CR LF CR LF and `lead`.
std::vector<std::string> SplitMailbox(const std::string& box, const std::string& lead) {
  const std::string first = lead + "From Postvane ";
  if (box.compare(0, first.size(), first) != 0) return {box};  // reported as not whole
  const std::string separator = "\r\n\r\n" + first;
  std::vector<std::string> messages;
  size_t start = first.size();
  for (;;) {
    size_t next = box.find(separator, start);
    messages.push_back("From Postvane " +
                       box.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + separator.size();
  }
  return messages;
}

// The CR LF lines of a text, without their ends; a last line without its
// CR LF is reported as a failure.
std::vector<std::string> CrLfLines(const std::string& text, const char* what) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << what << " ends inside a line: " << text.substr(at);
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Runs the workers at once: each runs the program once per message, one run
// after the other, and records the exit code of every run (128 + the signal
// for a run that was killed) in results/<worker>. Standard output of all
// runs of a worker goes to out/<worker>.
void RunWorkers(Site& site, const std::vector<std::vector<std::string>>& messages) {
  site.dir().MakeDirectory("results");
  site.dir().MakeDirectory("out");
  std::vector<std::string> env_text;
  for (const auto& [key, value] : site.env()) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = POSTVANE_BINARY;

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Everything the child needs is prepared before the fork.
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < kRunsPerWorker; ++i) {
      args.push_back({binary, "-c", site.dir().At(std::string("etc/") + kLayouts[LayoutOf(w, i)].config),
                      "Main", messages[w][i]});
    }
    std::vector<std::vector<char*>> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      for (auto& a : args[i]) argv[i].push_back(a.data());
      argv[i].push_back(nullptr);
    }
    std::string out_name = site.dir().At("out/" + std::to_string(w));
    std::string result_name = site.dir().At("results/" + std::to_string(w));
    std::string root = site.root();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) < 0) _exit(120);
      if (chdir(root.c_str()) != 0) _exit(121);
      int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out < 0 || in < 0) _exit(122);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in, 0);
      posix_spawn_file_actions_adddup2(&actions, out, 1);
      unsigned char codes[kRunsPerWorker];
      for (int i = 0; i < kRunsPerWorker; ++i) {
        pid_t child;
        int status = 0;
        if (posix_spawn(&child, binary.c_str(), &actions, nullptr, argv[i].data(), envp.data()) != 0 ||
            waitpid(child, &status, 0) != child) {
          codes[i] = 125;
        } else {
          codes[i] = static_cast<unsigned char>(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                   : 128 + WTERMSIG(status));
        }
      }
      int result = open(result_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (result < 0 || write(result, codes, sizeof codes) != static_cast<ssize_t>(sizeof codes)) _exit(123);
      close(result);
      _exit(0);
    }
    workers.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // every worker starts now
  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }
}

TEST(LoadE2e, SixtyFourWritersIntoEveryLayoutAndASharedIndex) {
  Site site;
  site.dir().MakeDirectory("index");
  const std::string index_dir = site.dir().At("index/");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n"
                  "ACTION = SPOOL2\nTARGET = " + index_dir + "\n");
  for (const Layout& layout : kLayouts) {
    site.dir().Write(std::string("etc/") + layout.config,
                     "MAILDIR = " + site.MailDir() + "\nSPOOLDIR = " + site.SpoolDir() +
                         "\nLOGFILE = " + site.dir().At("postvane.log") + "\nCONFIGFILE = " +
                         site.dir().At("etc/POSTVAN2.CFG") + "\nUSERS = pop uupc weasel mbox maildir\n" + layout.lines);
  }
  std::map<std::string, std::string> expected;  // Message-ID -> bytes
  std::map<std::string, int> layout_of;         // Message-ID -> layout
  std::vector<std::vector<std::string>> files(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kRunsPerWorker; ++i) {
      std::string bytes = Message(w, i);
      std::string name = std::to_string(w) + "-" + std::to_string(i) + ".msg";
      files[w].push_back(site.WriteMessage(name, bytes));
      expected[MessageId(w, i)] = bytes;
      layout_of[MessageId(w, i)] = LayoutOf(w, i);
    }
  }

  auto began = std::chrono::steady_clock::now();
  RunWorkers(site, files);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ load     ] %d workers x %d runs in %.1f s\n", kWorkers, kRunsPerWorker, seconds);

  // Every run ended with exit code 0; a run that gave up on a held mailbox
  // ("Cannot open file (7)") would have ended with 3.
  for (int w = 0; w < kWorkers; ++w) {
    std::string codes = site.Read("results/" + std::to_string(w));
    ASSERT_EQ(codes.size(), static_cast<size_t>(kRunsPerWorker)) << "worker " << w;
    for (int i = 0; i < kRunsPerWorker; ++i) {
      EXPECT_EQ(codes[i], 0) << "worker " << w << " run " << i << ": " << site.Read("out/" + std::to_string(w));
    }
    EXPECT_EQ(site.Read("out/" + std::to_string(w)), "") << "worker " << w;
  }

  // Each message stored exactly once, whole, in the mailbox of its layout.
  std::map<std::string, int> seen;  // Message-ID -> times stored in a mailbox
  auto take = [&](std::string stored, int layout, const std::string& where) {
    std::string id = IdOf(stored);
    bool stamped = StripFromLine(stored);
    EXPECT_TRUE(stamped) << where << " " << id;
    ASSERT_TRUE(expected.count(id)) << where << ": a message that was never sent or is cut: "
                                   << stored.substr(0, 200);
    EXPECT_EQ(layout_of[id], layout) << where << " " << id;
    EXPECT_TRUE(stored == expected[id]) << where << " " << id << ": " << stored.size() << " bytes stored, "
                                        << expected[id].size() << " sent";
    ++seen[id];
  };
  for (const std::string& m : SplitMailbox(site.Read("mail/pop"), "")) take(m, 0, "mail/pop");
  const std::string uupc_separator = std::string(20, '\x01') + "\r\n";
  for (const std::string& m : SplitMailbox(site.Read("mail/uupc.MBX"), uupc_separator)) {
    take(m, 1, "mail/uupc.MBX");
  }
  for (const std::string& name : site.Files("mail/weasel")) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"((0|[1-9]\d{0,7})\.MSG)"))) << name;
    take(site.Read("mail/weasel/" + name), 2, "mail/weasel/" + name);
  }
  // The mbox: an entry at every line that begins with "From ", the sender's
  // envelope line, the message with LF line ends, an empty line.
  auto take_lf = [&](const std::string& message, int layout, const std::string& where) {
    static const std::regex kLfId(R"(\nMessage-ID: (<\d+\.\d+@load\.test>)\n)");
    std::smatch m;
    const std::string id = std::regex_search(message, m, kLfId) ? m[1].str() : std::string();
    ASSERT_TRUE(expected.count(id))
        << where << ": a message that was never sent or is cut: " << message.substr(0, 200);
    EXPECT_EQ(layout_of[id], layout) << where << " " << id;
    const std::string sent = std::regex_replace(expected[id], std::regex("\r\n"), "\n");
    EXPECT_TRUE(message == sent) << where << " " << id << ": " << message.size() << " bytes stored, "
                                 << sent.size() << " sent";
    ++seen[id];
  };
  static const std::regex kMboxEnvelope(
      R"(From w\d+m\d+@remote\.test (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4}\n)");
  const std::string mbox = "\n" + site.Read("mail/mbox");
  for (size_t at = mbox.find("\nFrom "); at != std::string::npos;) {
    const size_t next = mbox.find("\nFrom ", at + 1);
    std::string entry = mbox.substr(at + 1, next == std::string::npos ? std::string::npos : next - at);
    const size_t line_end = entry.find('\n');
    EXPECT_TRUE(std::regex_match(entry.substr(0, line_end + 1), kMboxEnvelope)) << entry.substr(0, 80);
    EXPECT_EQ(entry.substr(entry.size() - 2), "\n\n") << "no empty line after " << entry.substr(0, 80);
    take_lf(entry.substr(line_end + 1, entry.size() - line_end - 2), 3, "mail/mbox");
    at = next;
  }
  // The Maildir: one message per file in new/, as it was sent.
  for (const std::string& name : site.Files("mail/maildir/new")) {
    const std::string message = site.Read("mail/maildir/new/" + name);
    const std::string id = IdOf(message);
    ASSERT_TRUE(expected.count(id)) << "mail/maildir/new/" << name << " was never sent or is cut";
    EXPECT_EQ(layout_of[id], 4) << name;
    EXPECT_TRUE(message == expected[id]) << "mail/maildir/new/" << name;
    ++seen[id];
  }
  EXPECT_EQ(site.Files("mail/maildir/tmp"), std::vector<std::string>{});
  EXPECT_FALSE(site.dir().Exists("mail/mbox.lock"));
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;

  // The shared spool: one .MSG file per message, the message unchanged, and
  // one whole index line per .MSG file naming it.
  std::map<std::string, std::string> spooled;  // file name -> Message-ID
  std::set<std::string> spooled_ids;
  for (const std::string& name : site.Files("index")) {
    if (name == "INDEX.LST") continue;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"((0|[1-9]\d{0,7})\.MSG)"))) << name;
    std::string bytes = site.Read("index/" + name);
    std::string id = IdOf(bytes);
    EXPECT_TRUE(expected.count(id) && bytes == expected[id]) << "index/" << name;
    EXPECT_TRUE(spooled_ids.insert(id).second) << id << " spooled twice";
    spooled[name] = id;
  }
  EXPECT_EQ(spooled.size(), expected.size());
  static const std::regex kIndexLine(R"((w(\d+)m(\d+)@remote\.test) (\w+)@localhost (.*[/\\])(\d+\.MSG))");
  std::set<std::string> indexed;
  const std::vector<std::string> index = CrLfLines(site.Read("index/INDEX.LST"), "INDEX.LST");
  for (const std::string& line : index) {
    std::smatch m;
    if (!std::regex_match(line, m, kIndexLine)) {
      ADD_FAILURE() << "index line: " << line;
      continue;
    }
    EXPECT_EQ(m[5].str(), index_dir) << line;
    std::string id = MessageId(std::stoi(m[2]), std::stoi(m[3]));
    EXPECT_EQ(spooled[m[6]], id) << line;
    EXPECT_EQ(m[4].str(), kLayouts[layout_of[id]].mailbox) << line;
    EXPECT_TRUE(indexed.insert(m[6]).second) << line << " indexed twice";
  }
  EXPECT_EQ(index.size(), spooled.size());

  // One whole log line per run, each run's own.
  static const std::regex kLogLine(
      R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d Cfg=Main From=w(\d+)m(\d+)@remote\.test To=(\w+)@localhost Size=(\d+) Stat=Ok)");
  std::set<std::string> logged;
  const std::vector<std::string> log = CrLfLines(site.Read("postvane.log"), "the log");
  for (const std::string& line : log) {
    std::smatch m;
    if (!std::regex_match(line, m, kLogLine)) {
      ADD_FAILURE() << "log line: " << line;
      continue;
    }
    std::string id = MessageId(std::stoi(m[1]), std::stoi(m[2]));
    ASSERT_TRUE(expected.count(id)) << line;
    EXPECT_EQ(m[3].str(), kLayouts[layout_of[id]].mailbox) << line;
    EXPECT_EQ(m[4].str(), std::to_string(expected[id].size())) << line;
    EXPECT_TRUE(logged.insert(id).second) << line << " logged twice";
  }
  EXPECT_EQ(log.size(), expected.size());

  // No working copy is left behind in the spool directory.
  EXPECT_EQ(site.Files("spool"), std::vector<std::string>{});
}

}  // namespace
}  // namespace pv::test
