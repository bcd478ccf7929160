/*
 * Checks the decisions of the rule engine without running a message through it: settings, contexts
 * and address lists are built by hand and passed straight to the functions. The first tests match
 * addresses against patterns, the next choose a translation table and target charset, and the last
 * cover size values and the words of rule files. Most are tables of cases whose failure text names
 * the row.
 */
#include "routing/rule_engine.h"

#include <gtest/gtest.h>

#include "routing/rule_file.h"

namespace pv {
namespace {

Settings LocalSettings() {
  Settings s;
  s.locals.Add("here.test");
  s.locals.Add("*.other.test");
  return s;
}

TEST(MatchAddressListTest, PatternsAgainstAddresses) {
  struct Case {
    const char* patterns;  // blank-separated, as on a FROM or TO line
    const char* address;
    bool matches;
  } cases[] = {
      {"*", "anyone@anywhere", true},
      {"joe", "someone@JOE", true},           // a pattern without "@" is a domain
      {"joe", "joe@elsewhere", false},
      {"joe@*", "JOE@anywhere", true},
      {"joe@*", "joey@anywhere", false},
      {"*@LOCALS", "ann@here.test", true},
      {"*@LOCALS", "ann@mx.other.test", true},
      {"*@LOCALS", "ann@remote.test", false},
      {"*@LOCALS", "ann", true},              // unqualified: the own domain
      {"ann@here.test", "Ann@Here.Test", true},
      {"*@remote.test *@here.test", "x@here.test", true},
      {"", "x@here.test", false},
  };
  Settings settings = LocalSettings();
  for (const Case& c : cases) {
    TextList patterns;
    std::string text(c.patterns);
    size_t start = 0;
    // Cuts the text at single blanks. An empty text never enters the loop, which gives the row
    // with an empty pattern list, and that list matches nothing.
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      // Patterns are upper-cased before matching, while addresses keep their case. "joe@*" thus
      // becomes "JOE@*" and has to match regardless of how the address is written.
      patterns.Add(UpperStr(text.substr(start, end - start)));
      start = end + 1;
    }
    AddressList addresses;
    ParseAddresses(addresses, c.address);
    EXPECT_EQ(MatchAddressList(settings, patterns, addresses) != nullptr, c.matches)
        << c.patterns << " / " << c.address;
  }
}

TEST(MatchAddressListTest, ReturnsTheFirstMatchingAddress) {
  Settings settings = LocalSettings();
  TextList patterns;
  patterns.Add("*@HERE.TEST");
  AddressList addresses;
  ParseAddresses(addresses, "a@remote.test, b@here.test, c@here.test");
  AddressEntry* match = MatchAddressList(settings, patterns, addresses);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->address, "b@here.test");
}

// The rule's code goes before the setting, and the code given with the request goes before the
// declared charset. Take setting 0x80, rule 0x82 and declared KOI: the target is WIN and the table
// is 3. A rule of 0xFF switches translation off and leaves the declared charset as target. Without
// any code or declared charset the target is ALT.
TEST(ChooseTranslationTest, TheChoiceTable) {
  constexpr XlatCode N = kXlatNotSet;
  struct Case {
    XlatCode setting, rule, given;
    Charset declared;
    uint8_t table;
    Charset target;
  } cases[] = {
      {N, N, N, kCharsetNone, kNoTable, kCharsetAlt},
      {N, N, N, kCharsetKoi, kNoTable, kCharsetKoi},
      {0x80, N, N, kCharsetKoi, 2, kCharsetAlt},     // translate to ALT from the declared KOI
      {0x80, N, N, kCharsetNone, kNoTable, kCharsetAlt},
      {0x80, 0x82, N, kCharsetKoi, 3, kCharsetWin},  // the rule's XLAT wins
      {0x80, 0xFF, N, kCharsetKoi, kNoTable, kCharsetKoi},
      {5, N, N, kCharsetNone, 5, kCharsetKoi},       // a pair names its source
      {N, 0x81, 0x80, kCharsetNone, 0, kCharsetKoi}, // -e alt: the message is in ALT
      {N, N, 0x81, kCharsetWin, kNoTable, kCharsetKoi},
      {N, 0x82, 0xFF, kCharsetKoi, kNoTable, kCharsetAlt},  // report: translation off
      {N, N, 0, kCharsetNone, 0, kCharsetKoi},       // -e alt-koi
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.xlat = c.setting;
    MessageRequest request;
    request.xlat = c.given;
    MessageContext ctx(request);
    ctx.header.message_charset = c.declared;
    ctx.rule_xlat = c.rule;
    RuleState state;
    ChooseTranslation(settings, ctx, state);
    EXPECT_EQ(state.xlat_table, c.table) << c.setting << " " << c.rule << " " << c.given << " "
                                         << int(c.declared);
    EXPECT_EQ(state.target_charset, c.target) << c.setting << " " << c.rule << " " << c.given;
    // The Content-Type field is marked as changed exactly when a table was chosen, since the label
    // has to follow the text.
    EXPECT_EQ(ctx.header[kFieldContentType].changed, c.table != kNoTable);
  }
}

// Both calls share one context, as when one message meets several rules. The first marks
// Content-Type, and the second, with translation off, has to take that mark back rather than just
// leave it alone.
TEST(ChooseTranslationTest, AnUntranslatedRuleDoesNotKeepAnEarlierLabel) {
  Settings settings;
  MessageRequest request;
  MessageContext ctx(request);
  ctx.header.message_charset = kCharsetKoi;
  RuleState state;
  ctx.rule_xlat = 0x80;
  ChooseTranslation(settings, ctx, state);
  EXPECT_TRUE(ctx.header[kFieldContentType].changed);
  ctx.rule_xlat = 0xFF;
  ChooseTranslation(settings, ctx, state);
  EXPECT_FALSE(ctx.header[kFieldContentType].changed);
}

// "k" multiplies by 1024 and "M" by 1048576, so 2M is 2097152. A blank may stand before the letter
// and "$" starts a hexadecimal number, so $10 is 16. "*" is accepted and gives 0, like "0" itself.
TEST(RuleFileTest, SizeValues) {
  struct Case {
    const char* value;
    bool ok;
    int32_t limit;
  } cases[] = {
      {"10k", true, 10240}, {"10 K", true, 10240}, {"10240", true, 10240}, {"0", true, 0},
      {"*", true, 0},       {"2M", true, 2097152}, {"10KB", false, 0},     {"K", false, 0},
      {"ten", false, 0},    {"$10", true, 16},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so a call that reports success without storing a limit fails
    // the comparison below.
    int32_t limit = -7;
    EXPECT_EQ(ParseSizeLimit(c.value, limit), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(limit, c.limit) << c.value;
    }
  }
}

// Keywords and actions are looked up separately, and 0 means not found. POP3 is an action but no
// keyword, and SIZE and LOCAL are no actions.
TEST(RuleFileTest, Vocabulary) {
  EXPECT_EQ(LookupKeyword("MASQUERADE"), kKeywordMasquerade);
  EXPECT_EQ(LookupKeyword("POP3"), 0);
  EXPECT_EQ(LookupAction("POP3"), kActionPop3);
  EXPECT_EQ(LookupAction("WSPOOL"), kActionWSpool);
  EXPECT_EQ(LookupAction("SIZE"), 0);
  EXPECT_EQ(LookupAction("LOCAL"), 0);
}

}  // namespace
}  // namespace pv
