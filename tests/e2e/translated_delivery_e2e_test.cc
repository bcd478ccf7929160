// A translated message reaches every mailbox layout exactly as the same
// message translated beforehand and routed unchanged does: the header
// rewritten with its charset label, every body byte through the table, the
// line ends and the envelope and quoting rules of each layout applied to
// the translated bytes, whether the message comes as a file argument, in
// standard input's regular file or through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "message/charset.h"
#include "reliability/fault_support.h"
#include "support/site.h"

namespace pv::test {
namespace {

// The clock reading of the envelope line a layout puts first, whatever its form.
std::string WithoutDates(const std::string& bytes) {
  static const std::regex kDate(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})");
  const size_t head = std::min<size_t>(bytes.size(), 200);
  return std::regex_replace(bytes.substr(0, head), kDate, "DATE") + bytes.substr(head);
}

// What the layout stored for joe: the mailbox file, or every message file
// below its directory (hidden names left out) in the order of their names.
std::string Stored(const Site& site, const std::string& box) {
  const std::string path = site.MailDir() + box;
  if (std::filesystem::is_regular_file(path)) return WithoutDates(site.Read("mail/" + box));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const std::string& file : files) all += "[" + WithoutDates(ReadFile(file)) + "]";
  return all;
}

// Code page 866 text: Cyrillic letters of both halves, box drawing, plain ASCII.
std::string Cyrillic(size_t length) {
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) {
    text += static_cast<char>(0x80 + i % 0x30);
    if (i % 7 == 6) text += static_cast<char>(0xE0 + i % 0x10);
    if (i % 11 == 10) text += " test ";
  }
  text.resize(length);
  return text;
}

struct Message {
  const char* name;
  std::string header_end;  // the line end of the header's lines
  std::string body;
};

// The header of every case, its lines ended with `end`.
std::string Header(const std::string& end) {
  return "From: Carol <carol@remote.test>" + end + "To: joe@localhost" + end + "Subject: " +
         Cyrillic(12) + end + end;
}

// The message as the rule's translation turns it into: header lines with
// CR LF, each translated, the charset label added, the body translated.
std::string TranslatedBeforehand(const Message& m) {
  const uint8_t* table = TranslationTable(PairTable(kCharsetAlt, kCharsetKoi));
  auto translated = [&](std::string bytes) {
    for (char& c : bytes) c = static_cast<char>(table[static_cast<uint8_t>(c)]);
    return bytes;
  };
  std::string header = Header("\r\n");
  header.insert(header.size() - 2, "Content-Type: text/plain; charset=koi8-r\r\n");
  return translated(header) + translated(m.body);
}

enum class Way { kArgument, kStdinFile, kStdinPipe };

std::string Deliver(const char* pop3type, const char* box, const std::string& rule,
                    const std::string& message, Way way) {
  Site site(std::string("USERS = joe\nLOCALS = localhost\nMAILEXT = MBX\nPOP3TYPE = ") + pop3type + "\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\n" + rule + "ACTION = POP3\nTARGET = joe\n");
  const std::string input = site.WriteMessage("m.msg", message);
  if (way == Way::kArgument) {
    ProcessResult run = site.Run({"Main", input});
    EXPECT_EQ(run.exit_code, 0) << run.out;
  } else {
    ProcessSpec spec;
    spec.args = {"-t", "joe@localhost", "Main"};
    spec.env = site.env();
    spec.cwd = site.root();
    BackgroundRun run(spec, input, way == Way::kStdinPipe ? Input::kPipe : Input::kFile);
    EXPECT_TRUE(run.started());
    bool timed_out = false;
    ProcessResult result = run.Wait(std::chrono::seconds(60), &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out;
  }
  EXPECT_TRUE(site.VisibleFiles("spool").empty()) << pop3type;
  return Stored(site, box);
}

TEST(TranslatedDeliveryE2e, EveryLayoutStoresTheBytesOfTheMessageTranslatedBeforehand) {
  const std::string lines = Cyrillic(60) + "\r\n" + Cyrillic(61) + "\r\n";
  const Message messages[] = {
      {"CR LF", "\r\n", lines + "last\r\n"},
      {"LF", "\n", Cyrillic(40) + "\n" + Cyrillic(30) + "\nlast\n"},
      {"bare CR and mixed ends", "\r\n", Cyrillic(20) + "\r" + Cyrillic(20) + "\n\r" + Cyrillic(5) + "\r\n"},
      {"last line without an end", "\r\n", lines + Cyrillic(33)},
      {"a line longer than the buffer", "\r\n", lines + Cyrillic(200000) + "\r\n" + lines},
      {"From lines in the body", "\r\n",
       "From me today\r\n>From you\r\n>>From x\r\nFrom\r\n From not\r\n" + lines + "From " + Cyrillic(9) +
           "\r\n"},
      {"larger than a message held in memory", "\r\n", [&] {
         std::string big;
         while (big.size() < (3u << 19)) big += lines;
         return big;
       }()},
  };
  const struct {
    const char* pop3type;
    const char* box;
  } layouts[] = {{"POP3D", "joe"},   {"UUPC_EXT", "joe.MBX"}, {"MBOX", "joe"},
                 {"MAILDIR", "joe"}, {"OS2POPS", "joe"},      {"WEASEL", "joe"}};
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::kArgument, "file argument"},
              {Way::kStdinFile, "standard input's file"},
              {Way::kStdinPipe, "a pipe"}};
  for (const Message& m : messages) {
    const std::string message = Header(m.header_end) + m.body;
    const std::string beforehand = TranslatedBeforehand(m);
    ASSERT_NE(beforehand, message);
    for (const auto& layout : layouts) {
      const std::string expected = Deliver(layout.pop3type, layout.box, "", beforehand, Way::kArgument);
      ASSERT_GT(expected.size(), m.body.size() / 2) << m.name << " " << layout.pop3type;
      for (const auto& way : ways) {
        const std::string stored = Deliver(layout.pop3type, layout.box, "XLAT = ALT-KOI\n", message, way.way);
        EXPECT_TRUE(stored == expected) << m.name << ", " << layout.pop3type << ", " << way.name << "\n"
                                        << stored.substr(0, 300) << "\n--- expected ---\n"
                                        << expected.substr(0, 300);
      }
    }
  }
}

}  // namespace
}  // namespace pv::test
