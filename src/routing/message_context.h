// The state of one message while it is routed: the caller's parameters, the
// analysed header, the senders and recipients, and what the current rule run
// has decided. It lives for one ProcessMessage call; nested calls (FORWARD,
// re-routed reports) each have their own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/text.h"
#include "message/address.h"
#include "message/analysed_header.h"
#include "message/charset.h"
#include "message/message_content.h"

namespace pv {

class Deliveries;
Deliveries& RealDeliveries();

// What the delivery journal needs of one message as it was handed over,
// shared by the nested runs of a FORWARD: the file its identity is taken
// from, the identity once it was asked for (computed once), and how often
// each target was reached for each recipient.
struct JournalMarks {
  std::string message_file;
  bool identity_known = false;
  std::string identity;  // empty when the file could not be read
  bool identity_noted = false;  // the log says it could not be read
  std::map<std::string, int> reached;
};

// What one HEADER or BODY condition came to for the message.
struct ConditionResult {
  bool known = false;   // the condition was matched for the message
  bool found = false;   // some field of the name (the body) matches
  bool limit = false;   // a match reached the match limit (counted as none)
  // The matching field's value (the text the body match covered); else the
  // field's first value. It points into the message context's
  // content_fields or content_body, which outlive it.
  std::string_view value;
  bool field_seen = false;  // HEADER: the message has a field of the name
};

// The parameters of one ProcessMessage call.
struct MessageRequest {
  Str config_name;                      // the block of the routing file to apply
  const AddressList* from = nullptr;    // senders given by the caller; empty = from the header
  const AddressList* to = nullptr;      // recipients given by the caller; empty = from the header
  std::string message_file;
  bool build_mode = false;              // the file holds plain text to build a new mail from
  bool delete_when_done = false;
  bool no_log = false;
  XlatCode xlat = kXlatNotSet;          // the caller's translation code
  Str subject;                          // for built mail
  Deliveries* deliveries = nullptr;     // the back end the actions use; null = a real run's
  JournalMarks* marks = nullptr;        // of the message a FORWARD routes again; null = a message of its own
};

// An address an alias replaced: the new address first, the original second.
using AliasOrigins = std::vector<std::pair<std::string, std::string>>;

struct MessageContext {
  explicit MessageContext(const MessageRequest& r)
      : request(r),
        deliveries(r.deliveries != nullptr ? *r.deliveries : RealDeliveries()),
        marks(r.marks != nullptr ? *r.marks : own_marks),
        subject(r.subject) {
    if (r.marks == nullptr) own_marks.message_file = r.message_file;
  }

  const MessageRequest& request;
  Deliveries& deliveries;
  JournalMarks own_marks;
  JournalMarks& marks;          // own_marks, or those of the message a FORWARD routes again
  Str subject;                  // replaced by the Subject field when the header is analysed
  int32_t result_code = -1;     // 0 once analysed; -1 when a rule run failed
  int64_t message_size = 0;     // the file's size, then the latest working copy's
  bool delivery_failed = false; // a delivery of the current rule run failed
  bool header_changed = false;  // some header field must be regenerated
  int32_t size_limit = 0;       // SIZE of the current rule, 0 = none
  XlatCode rule_xlat = kXlatNotSet;
  Str config_label;             // the CONFIG value that selected the block, for the log
  bool log_enabled = true;
  bool per_recipient = false;

  AddressList senders;          // the first one is the sender of the message
  AddressList recipients;
  // The recipients of the current rule run: recipients itself, or one of
  // them in per-recipient mode (then held in single_recipient).
  AddressList* route_recipients = &recipients;
  AddressList single_recipient;

  AnalysedHeader header;
  Str message_id;               // the first Message-ID field's value, empty without one

  // Where the senders and the recipients were taken from ("From:", "the
  // caller", ...), for the trace.
  std::string_view sender_source;
  std::string_view recipient_source;
  // Alias replacements of the recipients, when the back end notes them.
  AliasOrigins alias_origins;

  // What HEADER and BODY conditions see of the message, read at the first
  // condition that needs it (message/message_content), and what each
  // condition came to: the same for every rule run of the message.
  std::optional<std::vector<ContentField>> content_fields;
  // The fields by name: (name upper-cased, index in content_fields), sorted.
  std::vector<std::pair<std::string, uint32_t>> content_field_order;
  std::optional<std::string> content_body;
  // By ContentCondition::slot; a deque, so that the results already found
  // stay where they are when a later condition's slot is added.
  std::deque<ConditionResult> condition_results;
  // What the FROM list in force at a TARGET line (by the line's index in the
  // parsed routing file) made of the senders every rule run of the message
  // starts with: 0 not known yet, -1 no match, n the n-th sender. Kept for
  // the rule runs after the first (one per recipient).
  std::vector<int32_t> from_verdicts;
  // Where a rule run of the message that passes the rules that cannot apply
  // from a line (by its index) goes on (routing/rule_skips.h): 0 not known
  // yet, 1 nothing to pass, n the line after the TARGET line n - 2.
  std::vector<uint32_t> skip_ends;

  bool HasFromArg() const { return request.from != nullptr && !request.from->empty(); }
};

}  // namespace pv
