/*
 * Runs small messages, written as raw bytes to a temporary file, through the header analysis and
 * checks the MessageContext that comes out. The fixture's Analyse calls three steps in a fixed
 * order: the fields are read, the envelope's senders and recipients are chosen from them, and
 * names without a domain are completed. The tests then compare line positions, addresses, charset
 * data and envelope lists. ParseReceivedFor and ApplyAliasesToHeader are also called directly.
 */
#include "routing/header_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pv {
namespace {

class HeaderAnalysisTest : public ::testing::Test {
 protected:
  HeaderAnalysisTest() { run_.settings.locals.Add("here.test"); }

  // Analyses a message and chooses its envelope.
  MessageContext& Analyse(const std::string& bytes, const AddressList* to = nullptr,
                          const AddressList* from = nullptr) {
    // The same file name is used on every call, so a second message in one test replaces the
    // first.
    dir_.Write("m", bytes);
    request_.config_name = "Main";
    request_.message_file = dir_.At("m");
    request_.to = to;
    request_.from = from;
    // The new context replaces and destroys the former one. A reference returned by an earlier
    // Analyse is dead from here on, so a test has to finish its checks on one message before it
    // analyses the next.
    ctx_ = std::make_unique<MessageContext>(request_);
    AnalyseHeader(run_, *ctx_);
    // The envelope is picked from the fields just read, so this must follow AnalyseHeader.
    // QualifySenders comes last because it completes the senders chosen here.
    DetermineEnvelope(*ctx_);
    QualifySenders(run_.settings, *ctx_);
    return *ctx_;
  }

  static std::vector<std::string> Addresses(const AddressList& list) {
    std::vector<std::string> out;
    for (const AddressEntry& e : list) out.push_back(e.address.str());
    return out;
  }

  test::TempDir dir_;
  pv::Run run_;
  MessageRequest request_;
  std::unique_ptr<MessageContext> ctx_;
};

TEST_F(HeaderAnalysisTest, FieldsContinuationsAndBlocks) {
  MessageContext& ctx = Analyse(
      "rmail.exe  \r\n"
      "To: a@x,\r\n"
      "\t b@x\r\n"
      "To: c@x\r\n"
      "X-Other: skipped\r\n"
      " d@x continuation of a skipped field\r\n"
      "Cc: e@x\r\n"
      "Subject: hello\r\n"
      "  world\r\n"
      "To:f@x\r\n"
      "From sender@x Mon Dec  7 09:05:03 2026\r\n"
      "\r\n"
      "To: body@x\r\n");
  EXPECT_TRUE(ctx.header.rmail_first_line);
  EXPECT_TRUE(ctx.header.has_from_line);
  const HeaderField& to = ctx.header[kFieldTo];
  EXPECT_EQ(to.start_line, 2);
  EXPECT_EQ(to.line_count, 3);
  EXPECT_EQ(Addresses(to.addresses), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(ctx.header[kFieldCc].start_line, 7);
  EXPECT_EQ(ctx.subject, "hello world");
  EXPECT_FALSE(ctx.header.bare_line_ends);
  // No Received for clause: the header recipients, To before Cc.
  EXPECT_EQ(Addresses(ctx.recipients), (std::vector<std::string>{"a@x", "b@x", "c@x", "e@x"}));
  // The "From " line is noted in has_from_line but gives no sender. Without a From field the
  // placeholder is used, and having a domain it stays as it is when senders are qualified.
  EXPECT_EQ(Addresses(ctx.senders), (std::vector<std::string>{"unknown@unknown"}));
}

TEST_F(HeaderAnalysisTest, SameFieldSeparatedKeepsAddressesOfBothAndTheLastPosition) {
  MessageContext& ctx = Analyse("To: a@x\r\nSubject: s\r\nTo: b@x\r\n\r\n");
  EXPECT_EQ(ctx.header[kFieldTo].start_line, 3);
  EXPECT_EQ(ctx.header[kFieldTo].line_count, 1);
  EXPECT_EQ(Addresses(ctx.header[kFieldTo].addresses), (std::vector<std::string>{"a@x", "b@x"}));
}

TEST_F(HeaderAnalysisTest, ContentTypeCharset) {
  struct Case {
    const char* field;
    Charset charset;
    bool recorded;
    // Position of the charset value, counted from 1 within the field's value without its name:
    // "text/plain; charset=" has 20 characters, so the value starts at 21.
    int start;
  } cases[] = {
      {"Content-Type: text/plain; charset=\"koi8-r\"", kCharsetKoi, true, 21},
      {"Content-Type: text/plain; charset=CP866; format=flowed", kCharsetAlt, true, 21},
      {"Content-Type: text/plain; charset=utf-8", kCharsetNone, true, 21},
      {"Content-Type: text/plain", kCharsetNone, false, 0},
  };
  for (const Case& c : cases) {
    MessageContext& ctx = Analyse(std::string("From: a@x\r\n") + c.field + "\r\n\r\n");
    EXPECT_EQ(ctx.header.message_charset, c.charset) << c.field;
    // utf-8 maps to kCharsetNone and yet its position is recorded. Without a charset parameter
    // start_line stays 0, while content_type_start_line still tells where the field stands.
    EXPECT_EQ(ctx.header[kFieldContentType].start_line != 0, c.recorded) << c.field;
    EXPECT_EQ(ctx.header.content_type_start_line, 2) << c.field;
    if (c.recorded) {
      EXPECT_EQ(ctx.header.charset_start, c.start) << c.field;
    }
  }
  MessageContext& quoted = Analyse("Content-Type: text/plain; charset=\"koi8-r\"\r\n\r\n");
  // charset_start counts from 1, hence the - 1, and charset_end is one past the value. Here they
  // are 21 and 29, which gives eight characters, both quotes included.
  EXPECT_EQ(quoted.header.content_type.view().substr(quoted.header.charset_start - 1,
                                                     quoted.header.charset_end - quoted.header.charset_start),
            "\"koi8-r\"");
}

// An address counts in closed angle brackets or bare before a ";". A clause without "@", an
// unclosed "<", or a "by" host that starts with fetchmail in any case gives nothing.
TEST_F(HeaderAnalysisTest, ReceivedForClauses) {
  struct Case {
    const char* value;
    std::vector<std::string> found;
  } cases[] = {
      {"from a by b for <joe@here.test>; Mon, 7 Dec 2026", {"joe@here.test"}},
      {"from a by b for joe@here.test; Mon, 7 Dec 2026", {"joe@here.test"}},
      {"from a by b for joe at here; Mon", {}},
      {"from a by fetchmail for <joe@here.test>;", {}},
      {"from a by FetchMail-6 for joe@here.test", {}},
      {"from a by b for <joe@here.test", {}},
  };
  for (const Case& c : cases) {
    AddressList found;
    ParseReceivedFor(c.value, found);
    EXPECT_EQ(Addresses(found), c.found) << c.value;
  }
}

// When the "for" address is missing from To and Cc, it goes first and the header recipients
// follow. When it is among them, compared without regard to case, it stands alone and keeps its
// own spelling. Resent-To takes the place of To, and a message without recipients gets the
// placeholder.
TEST_F(HeaderAnalysisTest, EnvelopeRecipientChoice) {
  MessageContext& outside = Analyse(
      "Received: from a by b for <env@x>; date\r\nTo: ann@x\r\nCc: bob@x\r\n\r\n");
  EXPECT_EQ(Addresses(outside.recipients), (std::vector<std::string>{"env@x", "ann@x", "bob@x"}));
  MessageContext& inside = Analyse(
      "Received: from a by b for <ANN@X>; date\r\nTo: ann@x\r\nCc: bob@x\r\n\r\n");
  EXPECT_EQ(Addresses(inside.recipients), (std::vector<std::string>{"ANN@X"}));
  MessageContext& resent = Analyse("Resent-To: r@x\r\nTo: ann@x\r\n\r\n");
  EXPECT_EQ(Addresses(resent.recipients), (std::vector<std::string>{"r@x"}));
  MessageContext& none = Analyse("Subject: s\r\n\r\n");
  EXPECT_EQ(Addresses(none.recipients), (std::vector<std::string>{"unknown@unknown"}));
}

// Completing From and Reply-To does not set their changed flag. With a Resent-From the sender
// comes from there, and the From address is left bare.
TEST_F(HeaderAnalysisTest, SendersAndQualification) {
  MessageContext& plain = Analyse("From: joe\r\nReply-To: ann\r\n\r\n");
  EXPECT_EQ(Addresses(plain.senders), (std::vector<std::string>{"joe@here.test"}));
  EXPECT_EQ(plain.header[kFieldFrom].addresses.front().address, "joe@here.test");
  EXPECT_EQ(plain.header[kFieldReplyTo].addresses.front().address, "ann@here.test");
  EXPECT_FALSE(plain.header[kFieldFrom].changed);
  MessageContext& resent = Analyse("From: joe\r\nResent-From: boss\r\n\r\n");
  EXPECT_EQ(Addresses(resent.senders), (std::vector<std::string>{"boss@here.test"}));
  EXPECT_EQ(resent.header[kFieldFrom].addresses.front().address, "joe");
}

// One address in the caller's list leaves per_recipient off and two turn it on. The caller's
// sender list wins over the From field and is qualified as well.
TEST_F(HeaderAnalysisTest, CallerListsAndPerRecipientMode) {
  AddressList one, two, from;
  ParseAddresses(one, "x@y");
  ParseAddresses(two, "x@y, z@y");
  ParseAddresses(from, "boss");
  EXPECT_FALSE(Analyse("From: a@b\r\n\r\n", &one).per_recipient);
  MessageContext& ctx = Analyse("From: a@b\r\n\r\n", &two, &from);
  EXPECT_TRUE(ctx.per_recipient);
  EXPECT_EQ(Addresses(ctx.senders), (std::vector<std::string>{"boss@here.test"}));
}

// The second message ends inside its Subject, with neither a line end nor an empty line, and that
// last field still counts.
TEST_F(HeaderAnalysisTest, HeaderWithoutEmptyLineAndBareLineEnds) {
  MessageContext& ctx = Analyse("To: a@x\nSubject: s\n\nbody");
  EXPECT_TRUE(ctx.header.bare_line_ends);
  MessageContext& eof = Analyse("To: a@x\r\nSubject: no end");
  EXPECT_EQ(eof.subject, "no end");
  EXPECT_EQ(Addresses(eof.recipients), (std::vector<std::string>{"a@x"}));
}

// Fields folded over many lines: an address field keeps every address of its
// whole value, the other fields their first 255 characters.
TEST_F(HeaderAnalysisTest, FieldsFoldedOverManyLines) {
  std::string to = "To: first@x,\r\n";
  std::string subject = "Subject: s\r\n";
  std::string received = "Received: from a by b\r\n";
  std::vector<std::string> expected{"first@x"};
  // Each pass adds one continuation line to each of the three fields, so "To" ends up with 1 +
  // 5000 lines.
  for (int i = 0; i < 5000; ++i) {
    std::string n = std::to_string(i);
    to += "  u" + n + "@x,  \r\n";
    expected.push_back("u" + n + "@x");
    subject += "\t" + n + "\r\n";
    received += " for <r" + n + "@x>\r\n";
  }
  MessageContext& ctx = Analyse(to + subject + received + "\r\n");
  const HeaderField& field = ctx.header[kFieldTo];
  EXPECT_EQ(field.start_line, 1);
  EXPECT_EQ(field.line_count, 5001);
  EXPECT_EQ(Addresses(field.addresses), expected);
  std::string unfolded = "s";
  // Each fold becomes one blank, giving "s 0 1 2" and so on. The length is 1, plus 20 for 0 to 9,
  // plus 3 for each two-digit number, which reaches exactly 255 at " 87".
  for (int i = 0; unfolded.size() < 255; ++i) unfolded += " " + std::to_string(i);
  EXPECT_EQ(ctx.subject.str(), unfolded.substr(0, 255));
  // Only the first for clause lies within the first 255 characters.
  EXPECT_EQ(Addresses(ctx.header[kFieldReceived].addresses), (std::vector<std::string>{"r0@x"}));
}

// The first name of a group replaces the others. To is rewritten to postmaster@x and marked, while
// From holds the same address and is not marked.
TEST_F(HeaderAnalysisTest, AliasesMarkRecipientFieldsChanged) {
  MessageContext& ctx = Analyse("From: webmaster@x\r\nTo: webmaster@x\r\n\r\n");
  AliasGroups groups;
  // Add returns the stored group, so the names added below land in the list itself.
  AliasGroup& group = groups.Add(AliasGroup());
  group.Add("postmaster@x");
  group.Add("webmaster@x");
  ApplyAliasesToHeader(groups, ctx);
  EXPECT_TRUE(ctx.header_changed);
  EXPECT_TRUE(ctx.header[kFieldTo].changed);
  EXPECT_EQ(ctx.header[kFieldTo].addresses.front().address, "postmaster@x");
  EXPECT_FALSE(ctx.header[kFieldFrom].changed);
}

}  // namespace
}  // namespace pv
