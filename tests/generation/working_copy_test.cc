/*
 * Checks BuildWorkingCopy, which turns a message into the copy that delivery reads: unchanged,
 * with rewritten header fields, translated into another character set, or with a header composed
 * for built mail. No header analysis runs here, so the tests describe the header by hand in
 * header_, where line positions count from 1 and must match the message text. Most tests go
 * through Plain or Rewrite, which store the text and call Build. Build reads the copy while it is
 * held in memory, moves it to the disk with OnDisk and compares the two, so each expected text is
 * checked for both states.
 */
#include "generation/working_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frame/fatal.h"
#include "message/charset.h"
#include "message/line_file.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::ReadFile;
using test::TempDir;

// Fixtures are found through the source directory that the macro supplies, not through the
// directory the tests are started in.
std::string FixturePath(std::string_view name) {
  return std::string(POSTVANE_SOURCE_DIR) + "/tests/fixtures/messages/" + std::string(name);
}

// The form bits decide how the two texts are joined: kFormAngle puts the address in angle
// brackets, kFormDisplay adds the display text before it, and kFormDisplayAfter moves that text
// behind it. With 0 the bare address is written.
AddressEntry Address(std::string_view address, std::string_view display = "", uint8_t form = 0) {
  AddressEntry entry;
  entry.address = address;
  entry.display = display;
  entry.form = form;
  return entry;
}

// Marks a field as changed at its place in the message, with new addresses.
void Change(AnalysedHeader& header, int index, int32_t start, int32_t count,
            const std::vector<AddressEntry>& addresses = {}) {
  HeaderField& field = header[index];
  // A start and count of 0 describe a field that has no recorded place in the message, as the
  // Content-Type tests need.
  field.start_line = start;
  field.line_count = count;
  field.changed = true;
  // Addresses are appended to those already in the field, so a test that changes the same field
  // again first resets header_.
  for (const AddressEntry& entry : addresses) field.addresses.Add(entry);
}

// Every byte passed through a translation table.
std::string Translated(uint8_t table, std::string bytes) {
  const uint8_t* entries = TranslationTable(table);
  // The index goes through uint8_t because char may be signed, and a byte such as 0xF0 would then
  // give a negative index.
  for (char& c : bytes) c = static_cast<char>(entries[static_cast<uint8_t>(c)]);
  return bytes;
}

// This is the number of a table, not its entries; TranslationTable supplies those. In a
// Translation it stands beside the target character set, which gives the name written into
// Content-Type.
const uint8_t kKoiToAlt = PairTable(kCharsetKoi, kCharsetAlt);

class WorkingCopyTest : public ::testing::Test {
 protected:
  WorkingCopyTest() {
    dir_.MakeDirectory("spool");
    run_.settings.spooldir = dir_.At("spool/");
  }

  // Builds a working copy of the source and returns its bytes, after checking
  // that every way a destination reads the copy held in memory (line reads,
  // raw blocks, the appending copy at an odd offset) gives the bytes the copy
  // has once it is a file, where that file lies, its mode and that the
  // reported size is its size.
  std::string Build(WorkingCopySource source, Translation translation = {}) {
    // The source is passed by value, so the default can be filled in without changing the caller's
    // object.
    if (source.header == nullptr) source.header = &header_;
    // No real copy has a size of -1, so a build that does not report a size fails the comparison
    // further down.
    int64_t size = -1;
    WorkingCopy copy = BuildWorkingCopy(run_, source, translation, size);
    EXPECT_TRUE(copy.held());
    EXPECT_EQ(SpoolEntries(), 0u);  // nothing on the disk while it is held
    // These three reads must come before OnDisk, since they are about the copy in memory. LineFile
    // opens it through the name from path(), although the spool directory is still empty.
    const std::string blocks = HeldBytesByBlocks(copy.path());
    const std::string appended = HeldBytesByAppend(copy.path());
    const std::string lines = HeldLines(copy.path());
    const std::string path = copy.OnDisk(run_);
    EXPECT_FALSE(copy.held());
    EXPECT_EQ(std::string(DirectoryPart(path)), run_.settings.spooldir);
    // The bits are compared for equality, so one more permission for group or others fails as well
    // as a missing one.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string bytes = ReadFile(path);
    EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(blocks, bytes);
    EXPECT_EQ(appended, bytes);
    // Both sides come from the same line reader, once from memory and once from the file.
    EXPECT_EQ(lines, LinesOf(path));
    // Removing the file also lets a test call Build again, since each call expects an empty spool
    // directory while its copy is held.
    copy.Erase();
    EXPECT_FALSE(std::filesystem::exists(path));
    return bytes;
  }

  // The bytes a raw block reader (a spool, MBOX) gets from `name`.
  static std::string HeldBytesByBlocks(const std::string& name) {
    LineFile in;
    EXPECT_EQ(in.Open(name, LineFile::kReaderMode), 0u);
    std::string bytes;
    for (;;) {
      size_t length = 0;
      EXPECT_EQ(in.ReadBlock(LineFile::kBufferSize, length), 0u);
      // A length of 0 without an error marks the end of the data.
      if (length == 0) break;
      // The length is given explicitly because a copy may hold zero bytes, as the translation
      // test's body does.
      bytes.append(in.buffer(), length);
    }
    return bytes;
  }

  // The bytes the appending copy (a single-file mailbox) writes after a
  // leading piece of 5 bytes, which puts the target off every page boundary.
  std::string HeldBytesByAppend(const std::string& name) {
    LineFile in;
    EXPECT_EQ(in.Open(name, LineFile::kReaderMode), 0u);
    const std::string target = dir_.At("append.out");
    dir_.Write("append.out", "lead:");
    os::File out;
    EXPECT_EQ(out.Open(target, os::kAccessWriteOnly | os::kShareDenyWrite, os::OpenAction::kOpenExisting), 0u);
    // The file is opened with its content kept, so without this step the copy would overwrite
    // "lead:".
    EXPECT_EQ(out.SeekToEnd(), 0u);
    uint64_t copied = 0;
    // The 5 is the length of "lead:". No table is given, because the held copy has already been
    // translated.
    EXPECT_EQ(in.AppendTo(out, 5, kNoTable, copied), 0u);
    out.Close();
    std::string bytes = ReadFile(target);
    std::filesystem::remove(target);
    EXPECT_EQ(bytes.substr(0, 5), "lead:");
    // The count covers only the appended bytes, not the piece that was there before.
    EXPECT_EQ(copied, bytes.size() - 5);
    return bytes.substr(5);
  }

  // Every line of `name` as a line reader sees it, each followed by "|".
  static std::string HeldLines(const std::string& name) { return LinesOf(name); }
  static std::string LinesOf(const std::string& name) {
    LineFile in;
    EXPECT_EQ(in.Open(name, LineFile::kReaderMode), 0u);
    std::string all;
    std::string line;
    while (!in.AtEnd()) {
      EXPECT_EQ(in.ReadLine(line), 0u);
      // The mark makes line limits visible: lines "a" and "b" give "a|b|", while a single line
      // "ab" gives "ab|".
      all += line + "|";
    }
    return all;
  }

  // The working copy of a message given as text, with the header facts in
  // header_ and the rewrite switched on.
  std::string Rewrite(std::string_view message, Translation translation = {}) {
    dir_.Write("in.msg", message);
    std::string name = dir_.At("in.msg");
    WorkingCopySource source;
    source.message_file = name;
    // Apart from this switch the source is filled in as in Plain. Which lines are replaced depends
    // on the fields marked through Change.
    source.header_changed = true;
    return Build(source, translation);
  }

  // The copy of a message without any header change.
  std::string Plain(std::string_view message, Translation translation = {}) {
    dir_.Write("in.msg", message);
    std::string name = dir_.At("in.msg");
    WorkingCopySource source;
    source.message_file = name;
    return Build(source, translation);
  }

  // Counts entries of whatever kind, so a leftover directory would be noticed too.
  size_t SpoolEntries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(run_.settings.spooldir)) {
      ++n;
    }
    return n;
  }

  TempDir dir_;
  pv::Run run_;
  AnalysedHeader header_;
};

// ---------------------------------------------------------------- plain copies

TEST_F(WorkingCopyTest, UnchangedMessagesAreCopiedByteForByte) {
  struct Case {
    const char* name;
    bool crlf;  // every header line ends in CR LF
  } cases[] = {{"mime_attachment.msg", true}, {"bare_line_ends.msg", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string original = ReadFile(FixturePath(c.name));
    // With an empty fixture the comparison below would prove nothing.
    ASSERT_FALSE(original.empty());
    std::string path = FixturePath(c.name);
    WorkingCopySource source;
    source.message_file = path;
    EXPECT_EQ(Build(source), original);
    // A rewrite ends header lines with CR LF, so only a message that already has them can come out
    // unchanged. The fixture with bare line ends is therefore checked as a plain copy alone.
    if (c.crlf) {
      // The rewrite without a changed field copies every header line as it is.
      source.header_changed = true;
      EXPECT_EQ(Build(source), original);
    }
  }
  EXPECT_EQ(Plain(""), "");
}

TEST_F(WorkingCopyTest, TranslationCoversTheWholeFileAcrossBlocks) {
  // 8-bit bytes in the header, in the first buffer and in later blocks.
  std::string body;
  // As 7 is odd, each run of 256 bytes holds every byte value once: 0, 7, 14 and so on, modulo
  // 256.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7 % 256);
  std::string message = "Subject: \xf0\xd2\xc9\xd7\xc5\xd4\r\n\r\n" + body;
  // Naming a target character set adds no Content-Type here, because the header rewrite is off.
  // The copy differs from the message only by the table.
  EXPECT_EQ(Plain(message, {kCharsetAlt, kKoiToAlt}), Translated(kKoiToAlt, message));
}

// ---------------------------------------------------------------- RMAIL envelope

TEST_F(WorkingCopyTest, RmailEnvelopeIsLeftOut) {
  const std::string header = "From: olga@example.org\r\nTo: ivan@example.net\r\n\r\nbody\r\n";
  for (int lines : {5, 6}) {
    SCOPED_TRACE(lines);
    run_.settings.rmail_envelope_lines = lines;
    std::string envelope = "RMAIL.EXE\r\n";
    // Counting starts at 1 because the RMAIL.EXE line is already there, so the envelope has
    // exactly the configured number of lines.
    for (int i = 1; i < lines; ++i) envelope += "envelope line " + std::to_string(i) + "\r\n";
    // Drops the To change made in the previous round, which was placed for another envelope
    // length.
    header_ = AnalysedHeader();
    header_.rmail_first_line = true;
    EXPECT_EQ(Plain(envelope + header), header);

    // The field positions count the envelope lines.
    Change(header_, kFieldTo, lines + 2, 1, {Address("team@example.net")});
    EXPECT_EQ(Rewrite(envelope + header),
              "From: olga@example.org\r\nTo: team@example.net\r\n\r\nbody\r\n");
  }
}

// ---------------------------------------------------------------- address fields

const char kShortMessage[] = "From: a@example.org\r\nTo: old@example.com\r\nSubject: s\r\n\r\nbody\r\n";

// Gives kShortMessage with its To line replaced. The argument brings its own line ends, so it may
// be folded over several lines.
std::string WithTo(std::string_view field) {
  return "From: a@example.org\r\n" + std::string(field) + "Subject: s\r\n\r\nbody\r\n";
}

// The first line reaches 69 characters with its comma; a blank and the 18 characters of the
// bracketed team address would make 88, so the field is folded there. The second line has 8
// blanks, 18 characters, a comma, a blank, 50 characters and a comma. That is 79 and still fits,
// which leaves the last address to a third line.
TEST_F(WorkingCopyTest, AddressFieldIsFoldedBeforeTheAddressThatPassesColumn79) {
  Change(header_, kFieldTo, 2, 1,
         {Address("ivan.petrov@example.net", "\"Ivan Petrov\"", kFormAngle | kFormDisplay),
          Address("olga@example.org", "(Olga)", kFormDisplay | kFormDisplayAfter),
          Address("team@example.net", "", kFormAngle),
          // Brings the second line to exactly 79 characters.
          Address("exactly.fifty.characters.long.address1@example.com"),
          Address("z@example.com")});
  EXPECT_EQ(Rewrite(kShortMessage),
            WithTo("To: \"Ivan Petrov\" <ivan.petrov@example.net>, olga@example.org (Olga),\r\n"
                   "        <team@example.net>, exactly.fifty.characters.long.address1@example.com,\r\n"
                   "        z@example.com\r\n"));
}

// An address is not split, however long it is. The first one stays behind "To: " even when it
// passes the limit, and a later one moves to a folded line of its own. An empty list leaves the
// field name without a blank after the colon.
TEST_F(WorkingCopyTest, OverlongAddressesStandAloneOnTheirLine) {
  const std::string longName(90, 'l');
  // The names give the length of the composed line, not of the address: the four characters of
  // "To: " are added to 251 and 250.
  const std::string full255(251, 'f');  // "To: " + 251 = a composed line of 255
  const std::string full254(250, 'f');
  struct Case {
    std::vector<std::string> addresses;
    std::string field;
  } cases[] = {
      {{longName}, "To: " + longName + "\r\n"},
      {{longName, "s@x.org"}, "To: " + longName + ",\r\n        s@x.org\r\n"},
      {{"a@x.org", longName, "b@x.org"},
       "To: a@x.org,\r\n        " + longName + ",\r\n        b@x.org\r\n"},
      {{full255}, "To: " + full255 + "\r\n"},
      {{full254}, "To: " + full254 + "\r\n"},
      {{}, "To:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    header_ = AnalysedHeader();
    std::vector<AddressEntry> entries;
    for (const std::string& a : c.addresses) entries.push_back(Address(a));
    Change(header_, kFieldTo, 2, 1, entries);
    EXPECT_EQ(Rewrite(kShortMessage), WithTo(c.field));
  }
}

TEST_F(WorkingCopyTest, ChangedFieldsReplaceAllTheirLinesInFileOrder) {
  // From (field 1) stands after CC (field 4); the folded CC loses all three lines.
  const char message[] =
      "To: ivan@example.net\r\n"
      "CC: first@example.org,\r\n"
      "    second@example.org,\r\n"
      "\tthird@example.org\r\n"
      "From: olga@example.org\r\n"
      "Subject: s\r\n"
      "\r\n"
      "CC: not a header line\r\n";
  Change(header_, kFieldFrom, 5, 1, {Address("olga@corp.example", "Olga", kFormAngle | kFormDisplay)});
  Change(header_, kFieldCc, 2, 3, {Address("first@example.org"), Address("archive@example.org")});
  // The address added below differs from the one in the message, so it would show up in the copy
  // if an unchanged field were written from its entries.
  header_[kFieldTo].start_line = 1;  // present, not changed
  header_[kFieldTo].line_count = 1;
  header_[kFieldTo].addresses.Add(Address("someone@else.org"));
  EXPECT_EQ(Rewrite(message),
            "To: ivan@example.net\r\n"
            "CC: first@example.org, archive@example.org\r\n"
            "From: Olga <olga@corp.example>\r\n"
            "Subject: s\r\n"
            "\r\n"
            "CC: not a header line\r\n");
}

TEST_F(WorkingCopyTest, RewriteKeepsLongLinesAndBareBodyLineEnds) {
  // The fixture has LF line ends and a header line of 414 characters.
  std::string original = ReadFile(FixturePath("bare_line_ends.msg"));
  Change(header_, kFieldTo, 4, 1, {Address("team@example.net")});
  header_.bare_line_ends = true;
  // Points to the first body byte. The substring taken next stops one byte earlier, so it keeps
  // the LF of the last header line but not the empty line.
  size_t body = original.find("\n\n") + 2;
  std::string expected = original.substr(0, body - 1);
  size_t to = expected.find("To: ivan@example.net\n");
  // 21 is the length of the old line: 4 for "To: ", 16 for the address and 1 for the LF.
  expected.replace(to, 21, "To: team@example.net\n");
  size_t pos = 0;
  while ((pos = expected.find('\n', pos)) != std::string::npos) {
    expected.replace(pos, 1, "\r\n");
    // Steps over the CR LF just put in. A smaller step would find the same LF again and the loop
    // would not end.
    pos += 2;
  }
  // The empty line also becomes CR LF, while the body is joined on with its bare line ends.
  expected += "\r\n" + original.substr(body);
  EXPECT_EQ(Rewrite(original), expected);
}

TEST_F(WorkingCopyTest, RewriteCopiesOtherHeaderLinesWhole) {
  // The fixture holds a folded DKIM signature and a References line, both
  // longer than 255 characters, and a base64 attachment.
  std::string original = ReadFile(FixturePath("mime_attachment.msg"));
  Change(header_, kFieldTo, 9, 1, {Address("ivan@example.net", "Ivan Petrov", kFormAngle | kFormDisplay)});
  std::string expected = original;
  const std::string oldTo = "To: Ivan Petrov <ivan@example.net>, team@example.net\r\n";
  // If the fixture no longer holds the old line, find returns npos and replace throws
  // std::out_of_range, which fails the test.
  expected.replace(expected.find(oldTo), oldTo.size(), "To: Ivan Petrov <ivan@example.net>\r\n");
  EXPECT_EQ(Rewrite(original), expected);

  // Copied lines of 254, 255 and 256 characters keep every byte.
  header_ = AnalysedHeader();
  Change(header_, kFieldTo, 1, 1, {Address("b@example.org")});
  // Each field name takes 5 characters with its colon and blank, so 249, 250 and 251 letters give
  // lines just below, at and just above 255.
  std::string lines = "X-A: " + std::string(249, 'a') + "\r\n" + "X-B: " + std::string(250, 'b') +
                      "\r\n" + "X-C: " + std::string(251, 'c') + "\r\n";
  EXPECT_EQ(Rewrite("To: a@example.org\r\n" + lines + "\r\nbody"),
            "To: b@example.org\r\n" + lines + "\r\nbody");
}

// ---------------------------------------------------------------- Content-Type

TEST_F(WorkingCopyTest, ContentTypeIsRelabelled) {
  struct Case {
    const char* name;
    std::string field;         // as it stands in the message, on line 2
    int32_t lines;
    std::string value;         // the joined value
    // Positions in the joined value, counted from 1, with the end one past the last character. In
    // "text/plain; charset=koi8-r" the name covers characters 21 to 26, so the pair is 21 and 27;
    // an opening quote moves both up by one. 0 and 0 mean there is no charset.
    int charset_start, charset_end;
    bool has_charset;          // recorded as field 8
    std::string expected;      // the field in the copy
  } cases[] = {
      {"parameter follows", "Content-Type: text/plain; charset=koi8-r; format=flowed\r\n", 1,
       "text/plain; charset=koi8-r; format=flowed", 21, 27, true,
       "Content-Type: text/plain; charset=IBM866; format=flowed\r\n"},
      {"folded, quoted, last", "Content-type: text/plain;\r\n\tcharset=\"koi8-r\"\r\n", 2,
       "text/plain; charset=\"koi8-r\"", 22, 28, true,
       "Content-Type: text/plain; charset=\"IBM866\"\r\n"},
      {"value at the very end", "Content-Type: text/plain; charset=koi8-r\r\n", 1,
       "text/plain; charset=koi8-r", 21, 27, true,
       "Content-Type: text/plain; charset=IBM866\r\n"},
      {"no charset parameter", "Content-Type: text/plain;\r\n format=flowed\r\n", 2,
       "text/plain; format=flowed", 0, 0, false,
       "Content-Type: text/plain; format=flowed; charset=IBM866\r\n"},
      {"no charset, trailing semicolon", "Content-Type: text/plain;\r\n", 1, "text/plain;", 0, 0,
       false, "Content-Type: text/plain; charset=IBM866\r\n"},
  };
  // The field is written anew from the joined value, so folds disappear and the name gets its
  // usual capitals. Without a charset the parameter is appended, and a semicolon already at the
  // end is not doubled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    header_ = AnalysedHeader();
    header_.content_type = c.value;
    header_.content_type_start_line = 2;
    header_.content_type_line_count = c.lines;
    header_.charset_start = c.charset_start;
    header_.charset_end = c.charset_end;
    // Without a charset the field entry has no place of its own. The old lines are then found
    // through content_type_start_line and its line count, set above.
    Change(header_, kFieldContentType, c.has_charset ? 2 : 0, c.has_charset ? c.lines : 0);
    // Only the two bytes in the body change under the table, as the header is plain ASCII, which
    // both character sets share.
    std::string message = "From: a@example.org\r\n" + c.field + "Subject: s\r\n\r\n\xf0\xd2\r\n";
    EXPECT_EQ(Rewrite(message, {kCharsetAlt, kKoiToAlt}),
              "From: a@example.org\r\n" + c.expected + "Subject: s\r\n\r\n" +
                  Translated(kKoiToAlt, "\xf0\xd2\r\n"));
  }
}

TEST_F(WorkingCopyTest, HeaderWithoutContentTypeGetsOneAdded) {
  // Marked as changed but with no position at all, so the new field goes to the end of the header,
  // before the empty line. The character set is named although no table is used.
  Change(header_, kFieldContentType, 0, 0);
  EXPECT_EQ(Rewrite("From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n", {kCharsetWin, kNoTable}),
            "From: a@example.org\r\nSubject: s\r\n"
            "Content-Type: text/plain; charset=windows-1251\r\n\r\nbody\r\n");
  // A file that ends inside its header still gets the field and the empty line.
  EXPECT_EQ(Rewrite("From: a@example.org\r\nSubject: s", {kCharsetWin, kNoTable}),
            "From: a@example.org\r\nSubject: s\r\n"
            "Content-Type: text/plain; charset=windows-1251\r\n\r\n");
}

TEST_F(WorkingCopyTest, RewriteTranslatesHeaderAndBody) {
  std::string body;
  // Runs through the upper half of the byte values, 128 to 255, again and again over 150000 bytes.
  for (int i = 0; i < 150000; ++i) body += static_cast<char>(128 + i % 128);
  const std::string subject = "Subject: \xf0\xd2\xc9\xd7\xc5\xd4\r\n";
  // The display name is given in the source character set, since a rebuilt field passes through
  // the table just like the copied lines. Content-Type is not marked as changed, so the expected
  // copy has none.
  Change(header_, kFieldFrom, 1, 1, {Address("olga@corp.example", "\xef\xcc\xd8\xc7\xc1", kFormAngle | kFormDisplay)});
  EXPECT_EQ(Rewrite("From: olga@example.org\r\n" + subject + "\r\n" + body, {kCharsetAlt, kKoiToAlt}),
            Translated(kKoiToAlt, "From: \xef\xcc\xd8\xc7\xc1 <olga@corp.example>\r\n" + subject +
                                      "\r\n" + body));
}

// ---------------------------------------------------------------- built mail

TEST_F(WorkingCopyTest, BuiltMailHasAComposedHeader) {
  // The last two values are the weekday, 1 for Monday, and the offset from UTC in minutes, where
  // 60 is written as +0100.
  const os::DateTime date{2026, 12, 7, 9, 5, 3, 1, 60};
  AddressList senders;
  senders.Add(Address("robot@example.org"));
  AddressList recipients;
  recipients.Add(Address("ivan@example.net"));
  recipients.Add(Address("olga@example.org", "Olga", kFormAngle | kFormDisplay));
  // A bare LF and a missing final line end show that the text is copied as it stands behind the
  // composed header.
  const std::string text = "Hello\r\n\xf0\xd2\xc9\xd7\xc5\xd4\nno line end";
  dir_.Write("text.txt", text);
  const std::string name = dir_.At("text.txt");
  const std::string top =
      "Date: Mon, 7 Dec 2026 09:05:03 +0100\r\n"
      "From: robot@example.org\r\n"
      "To: ivan@example.net, Olga <olga@example.org>\r\n";
  const std::string mime =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=IBM866\r\n"
      "Content-Transfer-Encoding: 8bit\r\n";
  struct Case {
    const char* subject;
    uint8_t table;
    std::string expected;
  } cases[] = {
      {"", kNoTable, top + "\r\n" + text},
      {"Report \xf0\xd2", kNoTable, top + "Subject: Report \xf0\xd2\r\n\r\n" + text},
      {"", kKoiToAlt, Translated(kKoiToAlt, top + mime + "\r\n" + text)},
      {"Report \xf0\xd2", kKoiToAlt,
       Translated(kKoiToAlt, top + "Subject: Report \xf0\xd2\r\n" + mime + "\r\n" + text)},
  };
  // The character set is passed in all four cases, but the MIME fields appear only when a table is
  // used. An empty subject leaves the Subject field out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    WorkingCopySource source;
    source.message_file = name;
    // In this mode the message file is only the body text; the header is composed from the date,
    // senders, recipients and subject.
    source.build_mode = true;
    source.subject = c.subject;
    source.senders = &senders;
    source.recipients = &recipients;
    source.date = &date;
    EXPECT_EQ(Build(source, {kCharsetAlt, c.table}), c.expected);
  }
}

// ---------------------------------------------------------------- failures

TEST_F(WorkingCopyTest, MissingMessageIsFatalAndLeavesNoCopy) {
  const std::string name = dir_.At("missing.msg");
  WorkingCopySource source;
  source.message_file = name;
  source.header = &header_;
  int64_t size = 0;
  try {
    BuildWorkingCopy(run_, source, {}, size);
    // FAIL leaves the test at once, so the spool check at the end is reached only after the
    // expected exception.
    FAIL() << "no fatal error";
  } catch (const FatalExit& exit) {
    EXPECT_EQ(exit.log_text.substr(0, exit.log_text.find(". Code=")),
              "FATAL ERROR: Cannot open file (4) " + name);
  }
  EXPECT_EQ(SpoolEntries(), 0u);
}

}  // namespace
}  // namespace pv
