/*
 * Collects header lines into whole fields, parses each one, and works out from the results who
 * sent the message and who gets it. A field is parsed only when the line after its last
 * continuation has been read, because folding shows only there. All steps share one
 * MessageContext: parsing fills the address lists in ctx.header, DetermineEnvelope copies from
 * them into ctx.senders and ctx.recipients, and QualifySenders then changes both the copy and the
 * header's lists. So AnalyseHeader must run first, and QualifySenders after DetermineEnvelope.
 */
#include "routing/header_analysis.h"

#include <string>
#include <unordered_set>

#include "frame/fatal.h"
#include "message/alias.h"
#include "message/header_fields.h"
#include "message/line_file.h"
#include "message/line_reader.h"
#include "message/text_operations.h"

namespace pv {

namespace {

constexpr std::string_view kMessageIdName = "MESSAGE-ID:";

// A range test, so the address fields must stay contiguous in the numbering. It must also agree
// with the switch in FinishField, whose default case reads joined while the other cases read head.
bool IsAddressField(int field) { return field >= kFieldFrom && field <= kFieldXDeliverTo; }

// The value of the field being collected, unfolded: the pieces (the value on
// the field's own line, then one per continuation line) joined in order. An
// address field keeps its whole value, however long; every other field is
// only ever used up to 255 characters, so no more of it is kept, and a
// header folded over millions of lines costs no more than its addresses.
struct Collecting {
  // 0 means that no field is being collected.
  int field = 0;
  int32_t block_start = 0;
  int32_t block_count = 0;
  bool has_piece = false;
  std::string joined;  // an address field's value
  Str head;            // the first 255 characters of any other field's value

  void Add(std::string_view piece) {
    has_piece = true;
    if (IsAddressField(field)) {
      joined += piece;
    } else {
      head += piece;
    }
  }
};

void FinishField(MessageContext& ctx, Collecting& c) {
  AnalysedHeader& h = ctx.header;
  HeaderField& field = h[c.field];
  switch (c.field) {
    case kFieldContentType: {
      h.content_type = c.head;
      h.content_type_start_line = c.block_start;
      h.content_type_line_count = c.block_count;
      Str upper = UpperStr(h.content_type);
      size_t at = upper.view().find("CHARSET=");
      if (at != std::string_view::npos) {
        field.start_line = c.block_start;
        field.line_count = c.block_count;
        field.changed = false;
        size_t start = at + 8;  // 0-based index of the value
        std::string_view value = upper.view().substr(start);
        size_t semicolon = value.find(';');
        if (semicolon != std::string_view::npos) value = value.substr(0, semicolon);
        // The positions are 1-based, with the end one past the value, and include the quotes,
        // which are stripped only afterwards for the lookup. For text/plain; charset="utf-8" the
        // value begins at index 20 and is 7 characters long, giving 21 and 28.
        h.charset_start = static_cast<int>(start + 1);
        h.charset_end = static_cast<int>(start + 1 + value.size());
        if (!value.empty() && value.front() == '"') {
          value.remove_prefix(1);
          if (!value.empty()) value.remove_suffix(1);
        }
        h.message_charset = CharsetFromLabel(value);
      }
      break;
    }
    case kFieldReceived:
      ParseReceivedFor(c.head, field.addresses);
      break;
    case kFieldEnvelope:
      h.has_from_line = true;
      break;
    case kFieldSubject:
      ctx.subject = c.head;
      break;
    default:  // the address fields
      field.start_line = c.block_start;
      field.line_count = c.block_count;
      field.changed = false;
      ParseAddressText(field.addresses, c.joined);
      // A start line of 0 marks a field that yielded no address.
      if (field.addresses.empty()) field.start_line = 0;
      break;
  }
  std::string().swap(c.joined);  // gives a long value's memory back at once
  c.head.clear();
  c.has_piece = false;
  // block_start and block_count are left alone on purpose: if the next line repeats the same
  // field, AnalyseHeader extends this block.
  c.field = 0;
}

}  // namespace

void AnalyseHeader(Run& run, MessageContext& ctx) {
  (void)run;
  AnalysedHeader& h = ctx.header;
  h.message_charset = kCharsetNone;
  // In build mode the message file is not opened; only the charset has been reset.
  if (ctx.request.build_mode) return;
  ctx.subject.clear();
  const std::string& name = ctx.request.message_file;
  LineFile file;
  CheckFileError("Cannot open file (2) " + name, file.Open(name, LineFile::kReaderMode));
  uint64_t size = 0;
  file.QuerySize(size);
  ctx.message_size = static_cast<int64_t>(size);

  Collecting c;
  bool message_id_line = false;  // the previous line was a Message-ID field without value
  int previous = 0;
  int32_t line_number = 0;
  Str line;
  for (;;) {
    // The end of the file is treated as the blank line that closes a header, so a message without
    // a body still gets its last field finished below.
    if (file.AtEnd()) {
      line.clear();
    } else {
      CheckFileError("Reading file " + name + " error", file.ReadLine(line));
    }
    ++line_number;
    CollapseBlanks(line);
    Str upper = UpperStr(TrimView(line));
    if (line_number == 1 && upper == "RMAIL.EXE") h.rmail_first_line = true;
    // Handles a Message-ID whose value was folded onto the line after the name.
    if (message_id_line && !upper.empty() && line[0] == ' ') ctx.message_id = TrimView(line);
    message_id_line = false;
    if (c.field != 0 && !upper.empty() && line[0] == ' ') {
      // The first piece is trimmed on both sides, later ones only on the right, so that their
      // leading blank separates the words: "Hello" and " world" join to "Hello world".
      c.Add(c.has_piece ? TrimRightView(line) : TrimView(line));
      ++c.block_count;
      continue;
    }
    // Must come before the test for the blank line, or the last field of the header would be lost.
    if (c.field != 0) FinishField(ctx, c);
    if (upper.empty()) break;
    Str rest = upper;
    Str word;
    NextWord(rest, word);
    int index = LookupHeaderField(word);
    if (index != 0) {
      c.field = index;
      if (index != previous) {
        c.block_start = line_number;
        c.block_count = 1;
      } else {
        ++c.block_count;
      }
      Str value = TrimView(line);
      Str ignored;
      NextWord(value, ignored);
      value = TrimView(value);
      if (!value.empty()) c.Add(value);
    } else if (upper.view().starts_with(kMessageIdName) && ctx.message_id.empty()) {
      // Not one of the routing's fields: kept for the log and the trace only.
      ctx.message_id = TrimView(TrimView(line).substr(kMessageIdName.size()));
      message_id_line = ctx.message_id.empty();
    }
    previous = index;
  }
  h.bare_line_ends = file.bareEnding();
  file.Close();
}

void ParseReceivedFor(std::string_view value, AddressList& addresses) {
  std::string upper = UpperCase(value);
  if (upper.find("FETCHMAIL") != std::string::npos) return;
  size_t at = upper.find(" FOR <");
  if (at != std::string::npos) {
    std::string_view rest = value.substr(at + 6);
    size_t close = rest.find('>');
    if (close != std::string_view::npos) ParseAddresses(addresses, rest.substr(0, close));
    return;
  }
  at = upper.find(" FOR ");
  if (at != std::string::npos) {
    std::string_view rest = value.substr(at + 5);
    size_t semicolon = rest.find(';');
    if (semicolon != std::string_view::npos) rest = rest.substr(0, semicolon);
    if (rest.find('@') != std::string_view::npos && rest.find(' ') == std::string_view::npos) {
      ParseAddresses(addresses, rest);
    }
  }
}

namespace {

// True when one of the envelope recipients equals one of the X-Deliver-To,
// To and Cc addresses, in any letter case. A header can name a million of
// each, so the envelope recipients are looked up in a set rather than
// compared with every header address.
bool EnvelopeRecipientInHeader(const AddressList& envelope, const AnalysedHeader& h) {
  std::unordered_set<std::string> upper;
  upper.reserve(envelope.size());
  for (const AddressEntry& e : envelope) upper.insert(UpperCase(e.address));
  for (int index : {kFieldXDeliverTo, kFieldTo, kFieldCc}) {
    for (const AddressEntry& r : h[index].addresses) {
      if (upper.count(UpperCase(r.address)) != 0) return true;
    }
  }
  return false;
}

void AddUnknown(AddressList& list) { ParseAddresses(list, "unknown@unknown"); }

}  // namespace

void DetermineEnvelope(MessageContext& ctx) {
  AnalysedHeader& h = ctx.header;
  ctx.per_recipient = false;
  if (ctx.HasFromArg()) {
    CopyAddresses(ctx.senders, *ctx.request.from);
    ctx.sender_source = "given by the caller";
  } else if (!h[kFieldResentFrom].addresses.empty()) {
    CopyAddresses(ctx.senders, h[kFieldResentFrom].addresses);
    ctx.sender_source = "the Resent-From: field";
  } else if (!h[kFieldFrom].addresses.empty()) {
    CopyAddresses(ctx.senders, h[kFieldFrom].addresses);
    ctx.sender_source = "the From: field";
  } else {
    AddUnknown(ctx.senders);
    ctx.sender_source = "no Resent-From: or From: address";
  }

  if (ctx.request.to != nullptr && !ctx.request.to->empty()) {
    CopyAddresses(ctx.recipients, *ctx.request.to);
    // Set only for two or more recipients from the caller; recipients found in the header leave it
    // false.
    ctx.per_recipient = ctx.request.to->size() >= 2;
    ctx.recipient_source = "given by the caller";
    return;
  }
  if (!h[kFieldResentTo].addresses.empty()) {
    CopyAddresses(ctx.recipients, h[kFieldResentTo].addresses);
    ctx.recipient_source = "the Resent-To: field";
    return;
  }
  const AddressList& envelope = h[kFieldReceived].addresses;
  if (!envelope.empty()) {
    CopyAddresses(ctx.recipients, envelope);
    ctx.recipient_source = "the Received: for clauses, one of them also in X-Deliver-To:, To: or Cc:";
    if (EnvelopeRecipientInHeader(envelope, h)) return;
  }
  CopyAddresses(ctx.recipients, h[kFieldXDeliverTo].addresses);
  CopyAddresses(ctx.recipients, h[kFieldTo].addresses);
  CopyAddresses(ctx.recipients, h[kFieldCc].addresses);
  ctx.recipient_source = envelope.empty() ? "the X-Deliver-To:, To: and Cc: fields"
                                          : "the Received: for clauses, then X-Deliver-To:, To: and Cc:";
  if (ctx.recipients.empty()) {
    AddUnknown(ctx.recipients);
    ctx.recipient_source = "no recipient address in the header";
  }
}

namespace {

void Qualify(const Settings& settings, AddressEntry& entry) {
  if (entry.address.view().find('@') != std::string_view::npos) return;
  entry.address += "@";
  entry.address += settings.OwnDomain();
}

}  // namespace

// Only the first address of each list is completed, and one that already holds an "@" stays as it
// is. ctx.senders holds copies, so the header's entries need the same treatment separately. When
// there is a Resent-From address, From and Reply-To are left untouched.
void QualifySenders(const Settings& settings, MessageContext& ctx) {
  AnalysedHeader& h = ctx.header;
  if (!ctx.senders.empty()) Qualify(settings, ctx.senders.front());
  if (!h[kFieldResentFrom].addresses.empty()) {
    Qualify(settings, h[kFieldResentFrom].addresses.front());
    return;
  }
  if (!h[kFieldFrom].addresses.empty()) Qualify(settings, h[kFieldFrom].addresses.front());
  if (!h[kFieldReplyTo].addresses.empty()) Qualify(settings, h[kFieldReplyTo].addresses.front());
}

// Works on the header's lists only; ctx.recipients is not touched here. The changed marks are set,
// never cleared, so an earlier change stays recorded.
void ApplyAliasesToHeader(const AliasGroups& groups, MessageContext& ctx) {
  for (int index : {kFieldTo, kFieldCc, kFieldResentTo, kFieldXDeliverTo}) {
    HeaderField& field = ctx.header[index];
    if (ApplyAliases(groups, field.addresses)) {
      field.changed = true;
      ctx.header_changed = true;
    }
  }
}

}  // namespace pv
