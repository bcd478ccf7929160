// End-to-end spool, queue, EXEC and SENDSEM actions: the built binary, a site
// of its own, exact bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "support/site.h"

namespace pv::test {
namespace {

// The last line starts with a dot, so a queue file shows whether dots at line starts were doubled.
const char kMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n"
    ".dot line\r\n";

// Failure reports go to the postmaster pm, which is why tests look for them in mail/pm.
const char kSiteConfig[] = "POSTMASTERS = pm\nLOCALS = localhost\n";

// The log text of a rule run of kMessage.
std::string RunLog(const char* status) {
  // The size leaves out the terminating zero of the array, which gives 89 here.
  return "Cfg=Main From=carol@remote.test To=joe@localhost Size=" + std::to_string(sizeof(kMessage) - 1) +
         " Stat=" + status + "\n";
}

std::string QueueHead(const std::string& sender, const std::string& recipient) {
  // The length is given because the literal holds zero bytes: without it the string would end
  // after "V000". It counts 4 characters, 5 zeros and the final 1.
  return std::string("V000\0\0\0\0\0\1", 10) + sender + "(" + recipient + ")";
}

// The files of a directory below the site whose names end in the extension.
std::vector<std::string> WithExtension(const Site& site, const std::string& relative,
                                       const std::string& extension) {
  std::vector<std::string> names;
  for (const std::string& name : site.Files(relative)) {
    // The name must be longer than the extension, which keeps the start of substr in range and
    // leaves out a file named just ".MSG".
    if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension) {
      names.push_back(name);
    }
  }
  return names;
}

// Every test gets a fixture, and so a site, of its own. The usual order is to make target
// directories, write the rules, open a semaphore reader if posts are to be counted, deliver, and
// then look at files and log.
class SpoolExecE2e : public ::testing::Test {
 protected:
  SpoolExecE2e() : site_(kSiteConfig) {}

  // One rule that matches every message, with the given ACTION and TARGET lines.
  void Rules(const std::string& lines) { site_.WriteRules("CONFIG = Main\nFROM = *\nTO = *\n" + lines); }

  ProcessResult Deliver(const std::string& message = kMessage, const std::string& name = "a.msg") {
    return site_.Run({"Main", site_.WriteMessage(name, message)});
  }

  // An executable script that appends its arguments, each in brackets, as
  // one line to <name>.out, keeps a copy of the file that the first argument
  // of its first run names in <name>.first, and ends with the exit code.
  std::string Script(const std::string& name, int exitCode = 0) {
    std::string out = site_.dir().At(name + ".out");
    std::string first = site_.dir().At(name + ".first");
    // Arguments "a" and "b c" are recorded as "[a][b c]", so word boundaries stay visible. With no
    // arguments the loop writes nothing and echo still adds the line end, so each run leaves one
    // line. The copy is taken while the program runs, since the file named may be gone afterwards.
    site_.dir().Write(name, "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + out + "'\n"
                            "echo >> '" + out + "'\n"
                            "if [ -f \"$1\" ] && [ ! -e '" + first + "' ]; then cat \"$1\" > '" + first + "'; fi\n"
                            "exit " + std::to_string(exitCode) + "\n");
    // A TARGET can name the script directly, so it needs execute permission.
    chmod(site_.dir().At(name).c_str(), 0755);
    return site_.dir().At(name);
  }
  std::string Recorded(const std::string& name) const { return site_.Read(name + ".out"); }

  // Makes the FIFO that stands for an event semaphore and opens it for
  // reading, as the semaphore's owner would; returns the reading end.
  int SemaphoreReader(const std::string& relative) {
    std::string path = site_.dir().At("sem/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening the reading end would wait for a writer, and none exists until
    // the program runs.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Call it once, after the run: posts wait in the FIFO as long as the reading end is open, and
  // this closes it. One read takes up to 64 bytes, far more than the one or two a test expects. No
  // data or an error gives an empty string.
  static std::string Drain(int fd) {
    char bytes[64];
    ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : "";
  }

  std::string LastLogText() const {
    std::string log = site_.LogTexts();
    // Starting two from the end skips the final line end. For "a\nb\n" the search starts at 2 and
    // finds the break at 1, so the result is "b\n". With a single line nothing is found and the
    // whole text is returned.
    size_t start = log.rfind('\n', log.size() - 2);
    return log.substr(start == std::string::npos ? 0 : start + 1);
  }

  Site site_;
};

// ---------------------------------------------------------------- spool layouts

TEST_F(SpoolExecE2e, PlainSpoolHoldsTheMessageUnchanged) {
  // Both actions act on the one message in the one run. The second path ends in a backslash, which
  // must lead to the same directory as without it.
  Rules("ACTION = SPOOL\nTARGET = " + site_.dir().At("one") +
        "\nACTION = SPOOL1\nTARGET = " + site_.dir().At("two\\") + "\n");
  // The directories have to exist before the run; a missing one ends it as an invalid path.
  site_.dir().MakeDirectory("one");
  site_.dir().MakeDirectory("two");
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  for (const char* dir : {"one", "two"}) {
    std::vector<std::string> files = site_.Files(dir);
    ASSERT_EQ(files.size(), 1u) << dir;
    // The name is a decimal number of at most eight digits without leading zeros.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"((0|[1-9]\d{0,7})\.MSG)"))) << files[0];
    EXPECT_EQ(site_.Read(std::string(dir) + "/" + files[0]), kMessage);
  }
  EXPECT_TRUE(site_.Files("spool").empty());  // the working copy is gone
}

TEST_F(SpoolExecE2e, SharedIndexGrowsByOneLinePerDeliveryInOrder) {
  site_.dir().MakeDirectory("idx");
  Rules("ACTION = SPOOL2\nTARGET = " + site_.dir().At("idx") + "\n");
  // A different text, so that a stored file can be traced back to its delivery.
  const std::string second = std::string(kMessage) + "second\r\n";
  EXPECT_EQ(Deliver(kMessage, "1.msg").exit_code, 0);
  EXPECT_EQ(Deliver(second, "2.msg").exit_code, 0);

  std::vector<std::string> messages = WithExtension(site_, "idx", ".MSG");
  ASSERT_EQ(messages.size(), 2u);
  // Two messages and the one index they share.
  ASSERT_EQ(site_.Files("idx").size(), 3u);
  // File names don't tell the order of delivery, so the content decides which one is first. The
  // index check below depends on this order.
  if (site_.Read("idx/" + messages[0]) != kMessage) std::swap(messages[0], messages[1]);
  EXPECT_EQ(site_.Read("idx/" + messages[0]), kMessage);
  EXPECT_EQ(site_.Read("idx/" + messages[1]), second);
  const std::string prefix = "carol@remote.test joe@localhost " + site_.dir().At("idx/");
  EXPECT_EQ(site_.Read("idx/INDEX.LST"),
            prefix + messages[0] + "\r\n" + prefix + messages[1] + "\r\n");
}

TEST_F(SpoolExecE2e, OwnIndexFileNamesItsMessageFile) {
  site_.dir().MakeDirectory("own");
  Rules("ACTION = SPOOL3\nTARGET = " + site_.dir().At("own") + "\n");
  const std::string second = std::string(kMessage) + "second\r\n";
  EXPECT_EQ(Deliver(kMessage, "1.msg").exit_code, 0);
  EXPECT_EQ(Deliver(second, "2.msg").exit_code, 0);

  std::vector<std::string> messages = WithExtension(site_, "own", ".MSG");
  std::vector<std::string> indexes = WithExtension(site_, "own", ".IDX");
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(indexes.size(), 2u);
  // Two messages, each with an index of its own.
  ASSERT_EQ(site_.Files("own").size(), 4u);
  std::vector<std::string> named;
  for (const std::string& index : indexes) {
    std::smatch m;
    std::string line = site_.Read("own/" + index);
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex("carol@remote\\.test joe@localhost " + site_.dir().At("own/") +
                                            R"(((?:0|[1-9]\d{0,7})\.MSG)\r\n)")))
        << line;
    named.push_back(m[1]);
    // The names without their four-character extensions must differ: an index has its own number
    // and can't be paired with its message by name.
    EXPECT_NE(index.substr(0, index.size() - 4), named.back().substr(0, named.back().size() - 4));
  }
  std::sort(named.begin(), named.end());
  // The left side was sorted just above, so this also needs Files to list names in sorted order.
  EXPECT_EQ(named, messages);  // each index names one of the two, and both are named
}

TEST_F(SpoolExecE2e, QueueFileHeaderAndBody) {
  site_.dir().MakeDirectory("q4");
  site_.dir().MakeDirectory("qw");
  // Both actions are expected to write the same queue format: the header, then the message
  // straight after it with nothing between.
  Rules("ACTION = SPOOL4\nTARGET = " + site_.dir().At("q4") + "\nACTION = WSPOOL\nTARGET = " +
        site_.dir().At("qw") + "\n");
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  for (const char* dir : {"q4", "qw"}) {
    std::vector<std::string> files = site_.Files(dir);
    ASSERT_EQ(files.size(), 1u) << dir;
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"((0|[1-9]\d{0,7})\.FWD)"))) << files[0];
    // Without DUMMYTOUCAN the dot line stays single.
    EXPECT_EQ(site_.Read(std::string(dir) + "/" + files[0]),
              QueueHead("carol@remote.test", "joe@localhost") + kMessage);
  }
}

TEST_F(SpoolExecE2e, DummyToucanStuffsQueueFilesOnly) {
  constexpr size_t kBlock = 65535;
  // The configuration is written anew, so the basic lines are repeated along with the switch.
  site_.WriteConfig(std::string(kSiteConfig) + "DUMMYTOUCAN = 1\n");
  site_.dir().MakeDirectory("q");
  site_.dir().MakeDirectory("m");
  Rules("ACTION = SPOOL4\nTARGET = " + site_.dir().At("q") + "\nACTION = SPOOL\nTARGET = " +
        site_.dir().At("m") + "\n");
  std::string message = "From: carol@remote.test\r\nTo: joe@localhost\r\nSubject: dots\r\n\r\n";
  std::string stuffed = message;
  // Extends the input and the expected queue text together. Positions are measured in the input,
  // so the doubled dots don't shift the block edges.
  auto add = [&](const std::string& in, const std::string& out) {
    message += in;
    stuffed += out;
  };
  // A dot is doubled when the byte before it is an LF. That includes a bare LF, but not a lone CR,
  // and a dot inside a line stays single. Of several dots in a row one is added: "..two" becomes
  // "...two".
  add(".\r\n", "..\r\n");
  add(".starts\r\n", "..starts\r\n");
  add("..two\r\n", "...two\r\n");
  add("in.side\r\n\r.after CR\r\n", "in.side\r\n\r.after CR\r\n");
  add("bare\n.lf\n", "bare\n..lf\n");
  // The LF ends the first block; the dot opens the second.
  std::string filler = std::string(kBlock - message.size() - 2, 'f') + "\r\n";
  // The filler takes up what is left of the first 65535 bytes, its CRLF included.
  add(filler, filler);
  ASSERT_EQ(message.size(), kBlock);
  add(".edge\r\n", "..edge\r\n");
  // A dot that is the last byte of the second block.
  filler = std::string(2 * kBlock - message.size() - 2, 'g') + "\n";
  add(filler, filler);
  // The second filler stops one byte short, so this dot sits at offset 131069, the last of the
  // block. It follows an LF and must be doubled although the rest of its line comes in the next
  // block.
  add(".", "..");
  ASSERT_EQ(message.size(), 2 * kBlock);
  add("tail\r\n.\r\n", "tail\r\n..\r\n");

  ProcessResult run = Deliver(message);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> queue = site_.Files("q");
  std::vector<std::string> plain = site_.Files("m");
  ASSERT_EQ(queue.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  // A plain truth check keeps a failure from printing two texts of more than 131000 bytes.
  EXPECT_TRUE(site_.Read("q/" + queue[0]) == QueueHead("carol@remote.test", "joe@localhost") + stuffed);
  EXPECT_TRUE(site_.Read("m/" + plain[0]) == message);  // a .MSG file is never stuffed
}

TEST_F(SpoolExecE2e, TheFirstByteOfTheMessageIsNotDoubled) {
  site_.WriteConfig(std::string(kSiteConfig) + "DUMMYTOUCAN = 1\n");
  site_.dir().MakeDirectory("q");
  Rules("ACTION = SPOOL4\nTARGET = " + site_.dir().At("q") + "\n");
  // The message opens with a dot and has no From or To header, so -f and -t supply the addresses.
  // No LF comes before the first dot, which therefore stays single, while the one in the body is
  // doubled.
  const std::string message = ".first\r\n\r\n.body\r\n";
  ProcessResult run =
      site_.Run({"-f", "carol@remote.test", "-t", "joe@localhost", "Main", site_.WriteMessage("d.msg", message)});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::vector<std::string> queue = site_.Files("q");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(site_.Read("q/" + queue[0]),
            QueueHead("carol@remote.test", "joe@localhost") + ".first\r\n\r\n..body\r\n");
}

TEST_F(SpoolExecE2e, EachQueueDeliveryPostsTheForwarder) {
  site_.dir().MakeDirectory("q");
  Rules("ACTION = SPOOL4\nTARGET = " + site_.dir().At("q") + "\nACTION = WSPOOL\nTARGET = " +
        site_.dir().At("q") + "\n");
  // Opened before the run, because a FIFO keeps bytes just while some end is open.
  int reader = SemaphoreReader("SEM32/WEASEL/FORWARDMAIL");
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // One byte per post, so two deliveries in one run post twice and are not merged into one.
  EXPECT_EQ(Drain(reader).size(), 2u);
  EXPECT_EQ(site_.Files("q").size(), 2u);
}

TEST_F(SpoolExecE2e, AForwarderThatIsNotRunningIsNoFailure) {
  site_.dir().MakeDirectory("q");
  Rules("ACTION = SPOOL4\nTARGET = " + site_.dir().At("q") + "\n");
  // No semaphore at all.
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");
  // The semaphore exists, but nobody waits on it.
  std::filesystem::create_directories(site_.dir().At("sem/SEM32/WEASEL"));
  // A FIFO without a reader stands for a semaphore that exists while its owner is not running.
  ASSERT_EQ(mkfifo(site_.dir().At("sem/SEM32/WEASEL/FORWARDMAIL").c_str(), 0600), 0);
  run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(site_.Files("q").size(), 2u);
  // Both runs are logged as Ok, so the failed posts leave no trace there.
  EXPECT_EQ(site_.LogTexts(), RunLog("Ok") + RunLog("Ok"));
}

TEST_F(SpoolExecE2e, AMissingSpoolDirectoryIsAnInvalidPath) {
  Rules("ACTION = SPOOL2\nTARGET = " + site_.dir().At("missing") + "\n");
  ProcessResult run = Deliver();
  // Unlike a failing EXEC, this ends the run: the code is 3 and the log holds the fatal line
  // without a line for the rule run. The path is reported with the slash added at its end.
  EXPECT_EQ(run.exit_code, 3);
  const std::string text = "Invalid path: " + site_.dir().At("missing/");
  EXPECT_EQ(run.out, std::string(kBanner) + "\r\n" + text + "\r\n");
  EXPECT_EQ(site_.LogTexts(), "FATAL ERROR: " + text + "\n");
}

// ---------------------------------------------------------------- EXEC

TEST_F(SpoolExecE2e, ExecFillsEveryPlaceholderInItsOrderInAnyCase) {
  std::string rec = Script("rec");
  // %F is also the start of %FROM, %F2 and %F3, so the longer names must be recognised first. The
  // third TARGET puts placeholders inside a word, where they are filled in place without splitting
  // it.
  Rules("ACTION = EXEC\nTARGET = " + rec + " %F2 %F3 %FROM %F %TO %S\nTARGET = " + rec +
        " %f %from %To %s\nTARGET = " + rec + " _%fRoM_%F_%tO_\n");
  std::string message = site_.WriteMessage("a.msg", kMessage);
  ProcessResult run = site_.Run({"Main", message});
  EXPECT_EQ(run.exit_code, 0) << run.out;

  const std::string spool = site_.SpoolDir();
  const std::string copy = "(" + spool + R"((?:0|[1-9]\d{0,7})))";
  std::smatch m;
  std::string lines = Recorded("rec");
  // Group 1 is the body copy from %F2; groups 2, 3 and 4 are the working copy as the first, second
  // and third TARGET saw it. %F3 gives the message file's own path here.
  ASSERT_TRUE(std::regex_match(
      lines, m,
      std::regex(R"(\[)" + copy + R"(\]\[)" + message + R"(\]\[carol@remote\.test\]\[)" + copy +
                 R"(\]\[joe@localhost\]\[hi\]\n)"
                 R"(\[)" + copy + R"(\]\[carol@remote\.test\]\[joe@localhost\]\[hi\]\n)"
                 R"(\[_carol@remote\.test_)" + copy + R"(_joe@localhost_\]\n)")))
      << lines;
  const std::string bodyCopy = m[1];
  EXPECT_NE(bodyCopy, m[2]);
  // "%F3" asked for a new working copy, which the later TARGETs share.
  EXPECT_NE(m[2], m[3]);
  EXPECT_EQ(m[3], m[4]);
  // The body-only copy held the body and is gone; so is every working copy.
  EXPECT_EQ(site_.Read("rec.first"), "body line\r\n.dot line\r\n");
  EXPECT_FALSE(std::filesystem::exists(bodyCopy));
  EXPECT_TRUE(site_.Files("spool").empty());
}

TEST_F(SpoolExecE2e, F3MakesTheNextTargetBuildANewWorkingCopy) {
  std::string rec = Script("rec");
  struct Case {
    const char* first;
    bool fresh;
  } cases[] = {{" %F3 %F", true}, {" %f3 %F", true}, {" %F %F", false}};
  // With %F3 in the first TARGET, in either letter case, the second must see another path for %F.
  // With plain %F twice, both share one copy.
  for (const Case& c : cases) {
    // The script appends, so lines of the previous case have to go first.
    site_.dir().Write("rec.out", "");
    Rules("ACTION = EXEC\nTARGET = " + rec + c.first + "\nTARGET = " + rec + " %F\n");
    std::string message = site_.WriteMessage("a.msg", kMessage);
    ProcessResult run = site_.Run({"Main", message});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    std::smatch m;
    std::string lines = Recorded("rec");
    // The first argument is skipped; the groups hold the %F path of the first TARGET and that of
    // the second.
    ASSERT_TRUE(std::regex_match(lines, m, std::regex(R"(\[[^\]]*\]\[([^\]]*)\]\n\[([^\]]*)\]\n)")))
        << lines;
    EXPECT_EQ(m[1] != m[2], c.fresh) << c.first << "\n" << lines;
  }
}

// A message from standard input is held in memory: "%F3" gives the program
// a file of the capture's name that holds it, and the file goes with the run.
TEST_F(SpoolExecE2e, F3OfAMessageFromStandardInputNamesAFileThatHoldsIt) {
  Rules("ACTION = EXEC\nTARGET = " + Script("rec") + " %F3\n");
  ProcessResult run = site_.Run({"Main"}, kMessage);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(std::regex_match(Recorded("rec"), std::regex(R"(\[)" + site_.SpoolDir() + R"((0|[1-9]\d{0,7})\]\n)")))
      << Recorded("rec");
  // The spool file is gone by now, so the copy the script made is what shows its content.
  EXPECT_EQ(site_.Read("rec.first"), kMessage);
  EXPECT_TRUE(site_.Files("spool").empty());
}

TEST_F(SpoolExecE2e, ExecWithoutArguments) {
  Rules("ACTION = EXEC\nTARGET = " + Script("rec") + "\n");
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // A lone line end means one run with no arguments, not even an empty one.
  EXPECT_EQ(Recorded("rec"), "\n");
  EXPECT_EQ(LastLogText(), RunLog("Ok"));
}

TEST_F(SpoolExecE2e, FailuresAreReportedAndTheRunGoesOn) {
  std::string three = Script("three", 3);
  std::string after = Script("after");
  const std::string missing = site_.dir().At("bin/filter.exe");
  // The three ways to fail differ in the report: a program that ran and returned 3, a path that
  // could not be executed, with the system's text for error 2, and a bare command name that ends
  // with 127, the shell's code for a command not found.
  struct Case {
    std::string target;
    std::string report;  // the report's text lines
  } cases[] = {
      {three + " %F", "External program \"" + three + "\" error. Rc = 3\r\n"},
      {missing + " %F", "External program \"" + missing + "\" exec error. Rc = 2\r\n" + SystemErrorText(2)},
      {"postvane-unknown-command %F", "External program \"postvane-unknown-command\" error. Rc = 127\r\n"},
  };
  for (const Case& c : cases) {
    // Reports would pile up in this box, and one from an earlier case could then satisfy the
    // search below.
    std::filesystem::remove(site_.dir().At("mail/pm"));
    site_.dir().Write("after.out", "");
    Rules("ACTION = EXEC\nTARGET = " + c.target + "\nTARGET = " + after + "\n");
    ProcessResult run = Deliver();
    // The second TARGET succeeds, yet the run still ends with 1 and is logged as Bad.
    EXPECT_EQ(run.exit_code, 1) << c.target << run.out;
    // The site is shared by the cases, so its log grows and just the last line belongs to this
    // one.
    EXPECT_EQ(LastLogText(), RunLog("Bad"));
    std::string report = site_.Read("mail/pm");
    EXPECT_NE(report.find("\r\n" + c.report + "\r\n"), std::string::npos) << c.target << "\n" << report;
    EXPECT_EQ(Recorded("after"), "\n") << c.target;  // the next TARGET still ran
  }
}

TEST_F(SpoolExecE2e, MessageTextNeverChangesWhatRuns) {
  std::string rec = Script("rec");
  // The second TARGET starts the script through sh, so the text has to come out the same when the
  // command is a bare name followed by a path.
  Rules("ACTION = EXEC\nTARGET = " + rec + " %S %FROM %TO\nTARGET = sh " + rec + " %S %FROM %TO\n");
  const std::string message =
      "From: <$(touch${IFS}P7)`touch P8`@remote.test>\r\n"
      "To: joe;touch${IFS}P9@localhost\r\n"
      "Subject: $(touch P1) `touch P2`; touch P3 | touch P4 > P5 & touch P6 'it''s' \"q\" \\$HOME ~ #c *\r\n"
      "\r\n"
      "body\r\n";
  ProcessResult run = Deliver(message);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Shell characters are dropped and blanks still split words: "$(touch P1)" arrives as
  // [touch][P1], "it''s" as [its], and a lone "~" or "*" leaves nothing. Without its special
  // characters ${IFS} is the plain text IFS, so it doesn't split the word.
  const std::string words =
      "[touch][P1][touch][P2][touch][P3][touch][P4][P5][touch][P6][its][q][HOME][c]"
      "[touchIFSP7touch][P8@remote.test][joetouchIFSP9@localhost]\n";
  EXPECT_EQ(Recorded("rec"), words + words);
  // Each name is one that a touch or a redirection in the headers would have created. Both the
  // site's root and its spool directory are searched.
  for (const char* name : {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"}) {
    EXPECT_FALSE(site_.dir().Exists(name)) << name;
    EXPECT_FALSE(site_.dir().Exists(std::string("spool/") + name)) << name;
  }
}

// ---------------------------------------------------------------- SENDSEM

TEST_F(SpoolExecE2e, SendSemPostsTheNamedSemaphore) {
  struct Case {
    const char* value;
    const char* fifo;
  } cases[] = {{"myapp\\wakeup", "SEM32/MYAPP/WAKEUP"}, {"\\sem32\\x", "SEM32/X"}};
  for (const Case& c : cases) {
    Rules(std::string("ACTION = SENDSEM\nTARGET = ") + c.value + "\n");
    // The reader must be open before the run, or the post would find nobody waiting and be dropped
    // in silence.
    int reader = SemaphoreReader(c.fifo);
    ProcessResult run = Deliver();
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(Drain(reader).size(), 1u) << c.value;
  }
}

TEST_F(SpoolExecE2e, AMissingSemaphoreIsSilentAndTheRuleCountsAsCarriedOut) {
  // No FIFO is made for this name. STOP works only after a TARGET that was carried out, so the
  // EXEC behind it shows how the missing semaphore was counted: had it failed, the script would
  // have run.
  Rules("ACTION = SENDSEM\nTARGET = nobody\\listens\nSTOP = YES\nACTION = EXEC\nTARGET = " + Script("rec") + "\n");
  ProcessResult run = Deliver();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(site_.LogTexts(), RunLog("Ok"));
  EXPECT_FALSE(site_.dir().Exists("mail/pm"));  // no "Destination unknown." report
  EXPECT_FALSE(site_.dir().Exists("rec.out"));  // STOP after a TARGET that was carried out
}

}  // namespace
}  // namespace pv::test
