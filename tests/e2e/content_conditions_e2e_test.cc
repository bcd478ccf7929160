// HEADER and BODY conditions of the routing file, end to end: which fields
// and which body text a pattern sees, how the conditions are scoped from one
// rule to the next, a hostile pattern bounded by the match limit, and what
// the trace, the log and --check say of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "support/process_runner.h"
#include "support/site.h"

namespace pv::test {
namespace {

// Adds the empty line after `fields` itself, so each field passed in has to bring its own CRLF.
// The fixed From and To lines take 52 bytes, which the Size values expected below build on: 52 +
// 55 for the List-Id line + 2 + 7 of body gives 116.
std::string Message(const std::string& fields, const std::string& body = "body\r\n") {
  return "From: Carol <carol@remote.test>\r\nTo: joe@localhost\r\n" + fields + "\r\n" + body;
}

// This boundary is quoted while the inner one, in the body below, is bare, so both spellings get
// parsed.
const char kMultipart[] =
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n";
// The word "secret" stands in the preamble, in the HTML alternative and in the attachment, but not
// in the first text part, so a pattern for it matches just when the search strays beyond that
// part. The "=" ending a line is a quoted-printable soft break: "goes" and " on." decode to one
// line.
const char kMultipartBody[] =
    "preamble mentions secret\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=koi8-r\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "=F0=D2=C9=D7=C5=D4, =CD=C9=D2! A long line that goes=\r\n"
    " on.\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>secret</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "secret attachment\r\n"
    "--outer--\r\n";

// Each row is one message and the condition lines of a single rule delivering to joe. With no
// other rule to take the message, a condition that does not hold shows as exit code 1 and an empty
// mailbox.
TEST(ContentConditionsE2e, WhatAPatternSees) {
  struct Case {
    const char* name;
    std::string message;
    const char* conditions;  // lines before ACTION
    bool delivered;
    // Appended to the USERS line, so a value has to end its own line. Under BODYLIMIT = 50 the
    // needle at offset 100 is cut off; in the row for the default it ends at 60006, below 65536.
    const char* config = "";
  } cases[] = {
      {"a field's value", Message("List-Id: Dev <dev.lists.example.org>\r\n"), "HEADER = List-Id dev\\.lists\\.", true},
      {"name and pattern in any letter case", Message("list-id: <DEV.Lists.example.org>\r\n"),
       "HEADER = LIST-ID dev\\.lists", true},
      {"(?-i) asks for the letter case", Message("List-Id: <dev.lists.example.org>\r\n"),
       "HEADER = List-Id (?-i)DEV", false},
      {"a field of another name", Message("List-Post: <dev.lists.example.org>\r\n"), "HEADER = List-Id dev", false},
      {"a folded field is unfolded", Message("Subject: first\r\n\tsecond\r\n  third\r\n"),
       "HEADER = Subject ^first\\s+second\\s+third$", true},
      {"UTF-8 in base64", Message("Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= all\r\n"), "HEADER = Subject ^привет all$",
       true},
      {"KOI8-R in Q", Message("Subject: =?koi8-r?Q?=F0=D2=C9=D7=C5=D4?=\r\n"), "HEADER = Subject ПРИВЕТ", true},
      {"Windows-1251 in base64", Message("Subject: =?windows-1251?B?z/Do4uXy?=\r\n"), "HEADER = Subject привет",
       true},
      {"IBM866 in Q", Message("Subject: =?IBM866?Q?=8F=E0=A8=A2=A5=E2?=\r\n"), "HEADER = Subject привет", true},
      {"ISO-8859-1 with an underscore", Message("Subject: =?ISO-8859-1?Q?caf=E9_cr=E8me?=\r\n"),
       "HEADER = Subject café\\x20crème", true},
      {"the blank between two encoded words goes", Message("Subject: =?UTF-8?Q?ab?= =?UTF-8?Q?cd?= e\r\n"),
       "HEADER = Subject ^abcd e$", true},
      {"an encoded word folded onto the next line", Message("Subject: =?UTF-8?Q?ab?=\r\n =?UTF-8?Q?cd?=\r\n"),
       "HEADER = Subject ^abcd$", true},
      {"the second field of one name", Message("X-Tag: one\r\nX-Tag: two\r\n"), "HEADER = X-Tag ^two$", true},
      {"a comment sign written as \\x23", Message("Subject: issue #42\r\n"), "HEADER = Subject \\x2342", true},
      {"negation: no field matches", Message("X-Spam-Flag: NO\r\n"), "HEADER = !X-Spam-Flag yes", true},
      {"negation: one field matches", Message("X-Spam-Flag: NO\r\nX-Spam-Flag: YES\r\n"),
       "HEADER = !X-Spam-Flag yes", false},
      {"negation: no such field", Message(""), "HEADER = !X-Spam-Flag yes", true},
      {"two HEADER lines must both hold", Message("X-A: 1\r\nX-B: 2\r\n"), "HEADER = X-A 1\nHEADER = X-B 3", false},
      {"a plain body", Message("", "hello\r\nworld\r\n"), "BODY = hello\\nworld", true},
      {"a body in base64, UTF-8",
       Message("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
               "0J/RgNC40LLQtdGCLCDQvNC40YAhINCX0LDRhdC+0LTQuNGC0LUuDQo=\r\n"),
       "BODY = мир!\\s+заходите", true},
      {"the first part of nested multiparts, decoded", Message(kMultipart, kMultipartBody),
       "BODY = ^привет, МИР! A long line that goes on\\.$", true},
      {"only the first part", Message(kMultipart, kMultipartBody), "BODY = secret", false},
      {"a negated BODY", Message("", "clean text\r\n"), "BODY = !viagra", true},
      {"BODYLIMIT cuts the body", Message("", std::string(100, 'x') + "needle\r\n"), "BODY = needle", false,
       "BODYLIMIT = 50\n"},
      {"the default BODYLIMIT is 64K", Message("", std::string(60000, 'x') + "needle\r\n"), "BODY = needle", true},
  };
  for (const Case& c : cases) {
    // A new site per row keeps the mailbox count at 0 or 1; in a shared one the deliveries of
    // earlier rows would add up.
    Site site(std::string("USERS = joe\n") + c.config);
    site.WriteRules(std::string("CONFIG = Main\nFROM = *\nTO = *\n") + c.conditions + "\nACTION = POP3\nTARGET = joe\n");
    ProcessResult r = site.Run({"-t", "joe@localhost", "Main", site.WriteMessage("a.msg", c.message)});
    EXPECT_EQ(r.exit_code, c.delivered ? 0 : 1) << c.name << "\n" << r.out;
    EXPECT_EQ(site.MessagesIn("joe"), c.delivered ? 1 : 0) << c.name;
  }
}

// The message has X-Tag "one" and the body "some text". Both conditions hold for joe and ann; bob
// fails on "two"; carl is left with BODY "text", which holds; dora fails on "other". FROM and
// ACTION are given once and carry over in the same way.
TEST(ContentConditionsE2e, ConditionsLastFromOneRuleToTheNextUntilReplacedOrCleared) {
  Site site("USERS = joe ann bob carl dora\n");
  site.WriteRules(
      "CONFIG = Main\n"
      "FROM = *\n"
      "TO = *\n"
      "HEADER = X-Tag one\n"
      "BODY = text\n"
      "ACTION = POP3\n"
      "TARGET = joe\n"
      "TO = *\n"               // the conditions stay
      "TARGET = ann\n"
      "HEADER = X-Tag two\n"   // the first HEADER after a TARGET replaces them
      "TARGET = bob\n"
      "HEADER = *\n"           // cleared: the BODY condition still holds
      "TARGET = carl\n"
      "BODY = other\n"         // replaces the BODY condition
      "TARGET = dora\n");
  ProcessResult r = site.Run({"-t", "joe@localhost", "Main",
                              site.WriteMessage("a.msg", Message("X-Tag: one\r\n", "some text\r\n"))});
  // Two of the five targets are passed over and the run still succeeds: a rule whose conditions do
  // not hold is no delivery failure.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.MessagesIn("joe"), 1);
  EXPECT_EQ(site.MessagesIn("ann"), 1);
  EXPECT_EQ(site.MessagesIn("bob"), 0);
  EXPECT_EQ(site.MessagesIn("carl"), 1);
  EXPECT_EQ(site.MessagesIn("dora"), 0);
}

// A pattern that backtracks without end on a text made for it: the match
// limit ends the match, the condition counts as not matching (so its
// negation holds), and the log names the field.
TEST(ContentConditionsE2e, AHostilePatternReachesTheMatchLimitAndCountsAsNoMatch) {
  Site site("USERS = joe ann\n");
  site.WriteRules(
      "CONFIG = Main\n"
      "FROM = *\n"
      "TO = *\n"
      "HEADER = Subject ^(a|aa)+$\n"
      "ACTION = POP3\n"
      "TARGET = joe\n"
      "HEADER = !Subject ^(a|aa)+$\n"
      "TARGET = ann\n"
      "TARGET = ann\n");  // the same match once more: nothing is matched or logged again
  // `(a|aa)+` can split a run of letters in a number of ways that grows like the Fibonacci
  // numbers, and the "b" added after the 200 letters keeps `$` from matching, so backtracking goes
  // from one split to the next.
  const std::string subject(200, 'a');
  ProcessResult r = site.Run({"-t", "joe@localhost", "Main",
                              site.WriteMessage("a.msg", Message("Subject: " + subject + "b\r\n"))});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.MessagesIn("joe"), 0);
  EXPECT_EQ(site.MessagesIn("ann"), 2);
  // Both HEADER lines hold the same pattern, yet each logs the limit for itself, while the two
  // deliveries to ann share one notice and one Cond line. Size is 52 + 212 for the Subject line +
  // 2 + 6 = 272, and Value stops after 80 characters.
  EXPECT_EQ(site.LogTexts(),
            "Match limit reached: HEADER field Subject of line 4, counted as not matching\n"
            "Match limit reached: HEADER field Subject of line 7, counted as not matching\n"
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=272 Stat=Ok\n"
            "Cond=!HEADER:Subject Line=7 Value=\"" + subject.substr(0, 80) + "\"\n");
}

TEST(ContentConditionsE2e, TheLogAndTheTraceNameTheConditionsThatDecided) {
  Site site("USERS = joe junk\n");
  // STOP belongs to the junk rule, which does not apply, so joe's rule is still reached. Its
  // HEADER comes after a TARGET and replaces the X-Spam-Flag condition, which would otherwise fail
  // here too.
  site.WriteRules(
      "CONFIG = Main\n"
      "FROM = *\n"
      "TO = *\n"
      "HEADER = X-Spam-Flag ^yes\n"
      "ACTION = POP3\n"
      "TARGET = junk\n"
      "STOP = yes\n"
      "HEADER = List-Id <(\\w+)\\.lists\n"
      "BODY = !unsubscribe\n"
      "TARGET = joe\n");
  const std::string message =
      site.WriteMessage("a.msg", Message("List-Id: =?UTF-8?Q?Dev_list?= <dev.lists.example.org>\r\n", "hello\r\n"));
  ProcessResult r = site.Run({"-t", "joe@localhost", "Main", message});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.MessagesIn("joe"), 1);
  // The Cond lines are those of the rule that delivered; the failed X-Spam-Flag test leaves none.
  // Value shows the field decoded, with "_" as a blank, while Size counts the raw bytes. A negated
  // BODY has no matched text to show, hence the "-".
  EXPECT_EQ(site.LogTexts(),
            "Cfg=Main From=carol@remote.test To=joe@localhost Size=116 Stat=Ok\n"
            "Cond=HEADER:List-Id Line=8 Value=\"Dev list <dev.lists.example.org>\"\n"
            "Cond=!BODY Line=9 Value=-\n");

  // The trace reads the same input file again, so the run before it must leave that file in place.
  ProcessResult trace = site.Run({"--trace", "-t", "joe@localhost", "Main", message});
  EXPECT_EQ(trace.exit_code, 0) << trace.out;
  for (const char* said : {
           "    line 6 TARGET = junk: does not apply: a HEADER condition does not hold\n"
           "      HEADER X-Spam-Flag ^yes (line 4): does not hold, the message has no X-Spam-Flag field\n",
           "      HEADER List-Id <(\\w+)\\.lists (line 8): holds, List-Id: \"Dev list <dev.lists.example.org>\"\n"
           "      !BODY unsubscribe (line 9): holds, no match in the body\n"}) {
    EXPECT_NE(trace.out.find(said), std::string::npos) << said << "\n---\n" << trace.out;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A constant, unlike a second #if inside the test, keeps the code that sets the limit compiled in
// both builds.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a condition came to is kept once per message however many rules test
// the field: a 60 KB Subject against a thousand HEADER rules is routed in
// the address space of a small run (each rule keeping its own copy of the
// value took 60 MB).
TEST(ContentConditionsE2e, ALongFieldAgainstAThousandRulesIsHeldOnce) {
  Site site("USERS = joe ann\n");
  std::string rules = "CONFIG = Main\n";
  for (int i = 0; i < 1000; ++i) {
    // Five lines per round after the one CONFIG line put the final HEADER on 1 + 5 * 1000 + 1 =
    // 5002. A value that begins with "news" cannot match `^\[list-`, so ann gets nothing.
    rules += "FROM = *\nTO = *\nHEADER = Subject ^\\[list-" + std::to_string(i) + "\\]\nACTION = POP3\nTARGET = ann\n";
  }
  rules += "HEADER = Subject end-of-subject$\nTARGET = joe\n";  // line 5002
  site.WriteRules(rules);
  std::string folded = "Subject: news", unfolded = "news";
  // Each round adds ten characters to `unfolded`, so 4 + 10 * 6000 = 60004 ends the loop. Counting
  // from 10000 keeps the words equally long. Each CRLF and blank in `folded` must come out as the
  // single blank in `unfolded`.
  for (int i = 0; unfolded.size() < 60000; ++i) {
    const std::string word = "word" + std::to_string(10000 + i);
    folded += "\r\n " + word;
    unfolded += " " + word;
  }
  // Standing at the very end, the marker is found just when the value was kept whole. `unfolded`
  // can do without it, as its first 80 characters alone are compared.
  folded += " end-of-subject\r\n";
  // Built by hand because this run needs a resource limit: 32u << 20 is 32 MiB, about half of what
  // a thousand copies of the value would fill.
  ProcessSpec spec;
  spec.args = {"-t", "joe@localhost", "Main", site.WriteMessage("a.msg", Message(folded))};
  spec.env = site.env();
  spec.cwd = site.root();
  // The sanitizer build reserves address space by the terabyte.
  if (!kSanitized) spec.limits = {{RLIMIT_AS, 32u << 20}};
  ProcessResult r = RunProcess(spec);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(site.MessagesIn("joe"), 1);
  EXPECT_EQ(site.MessagesIn("ann"), 0);
  const std::string log = site.LogTexts();
  // Skips the Cfg line. If the log had no newline, npos + 1 would wrap to 0 and the whole log
  // would be compared.
  EXPECT_EQ(log.substr(log.find('\n') + 1), "Cond=HEADER:Subject Line=5002 Value=\"" + unfolded.substr(0, 80) + "\"\n");
}

TEST(ContentConditionsE2e, APatternThatDoesNotCompileIsAConfigurationError) {
  Site site("USERS = joe\n");
  site.WriteRules("CONFIG = Main\nFROM = *\nTO = *\nHEADER = Subject (unclosed\nACTION = POP3\nTARGET = joe\n"
                  "BODY = [z-a]\n");
  ProcessResult r = site.Run({"-t", "joe@localhost", "Main", site.WriteMessage("a.msg", Message(""))});
  // Exit code 3 sets a broken configuration apart from 1, a message that could not be delivered.
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("error in line 4"), std::string::npos) << r.out;
  EXPECT_EQ(site.MessagesIn("joe"), 0);

  // The check goes on after the first bad pattern and also reports the BODY line, although no
  // TARGET follows it. Position 9 is the length of "(unclosed"; 3 is the offset of the "a" in
  // "[z-a]".
  ProcessResult check = site.Run({"--check"});
  EXPECT_NE(check.exit_code, 0);
  EXPECT_NE(check.out.find(":4: HEADER: pattern \"(unclosed\" does not compile: missing closing parenthesis at "
                           "position 9"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(":7: BODY: pattern \"[z-a]\" does not compile: range out of order in character class "
                           "at position 3"),
            std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace pv::test
