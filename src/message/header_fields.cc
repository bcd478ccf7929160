/*
 * Translates between a header line's first word, a field number and the spelling written back,
 * through one table whose order is the numbering.
 */
#include "message/header_fields.h"

namespace pv {

namespace {

struct FieldNames {
  std::string_view key;
  std::string_view written;
};

// Entry i describes field i + 1.
constexpr FieldNames kFields[kFieldCount] = {
    {"FROM:", "From:"},
    {"TO:", "To:"},
    {"REPLY-TO:", "Reply-To:"},
    {"CC:", "CC:"},
    {"RESENT-FROM:", "Resent-From:"},
    {"RESENT-TO:", "Resent-To:"},
    {"X-DELIVER-TO:", "X-Deliver-To:"},
    {"CONTENT-TYPE:", "Content-Type:"},
    {"RECEIVED:", "Received:"},
    {"FROM", "From"},
    {"SUBJECT:", "Subject:"},
};

}  // namespace

int LookupHeaderField(std::string_view upperFirstWord) {
  for (int i = 0; i < kFieldCount; ++i) {
    // The index is one less than the field number: "CC:" at index 3 returns 4, which leaves 0 free
    // to mean no match.
    if (kFields[i].key == upperFirstWord) return i + 1;
  }
  return 0;
}

std::string_view FieldMatchKey(int index) {
  return index >= 1 && index <= kFieldCount ? kFields[index - 1].key : std::string_view("");
}

std::string_view WrittenFieldName(int index) {
  return index >= 1 && index <= kFieldCount ? kFields[index - 1].written : std::string_view("");
}

}  // namespace pv
