// libFuzzer target for HEADER and BODY conditions: the input's first line is
// the value of a HEADER line (of a BODY line when it begins with "B"), the
// rest a message. The value is parsed and its pattern compiled as a routing
// file's line is; the message's fields and the body's first part are read as
// the conditions see them (unfolded, encoded words, transfer encodings and
// code pages decoded) and the pattern is matched against each. Any input must
// end normally (no crash, no leak, no undefined behaviour), and every match
// within the match limit. A pattern matched as a plain text must find what
// PCRE2 finds (the same pattern in a group, which is never plain).
#include <stdint.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "message/message_content.h"
#include "routing/rule_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string message = fuzz::FuzzFile("message");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t end = bytes.find('\n');
  std::string value = bytes.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : bytes.substr(end + 1);
  int keyword = pv::kKeywordHeader;
  if (!value.empty() && value[0] == 'B') {
    keyword = pv::kKeywordBody;
    value.erase(0, 1);
  }
  if (value.size() > 255) value.resize(255);  // a routing file's line holds no more
  pv::ContentCondition condition;
  std::string what;
  const bool parsed = pv::ParseContentCondition(keyword, value, condition, what);
  if (!fuzz::WriteFuzzFile(message, rest.data(), rest.size())) return 0;
  std::vector<pv::ContentField> fields;
  pv::ReadContentFields(message, fields);
  std::string body;
  pv::ReadFirstBodyPart(message, 4096, true, body);
  if (!parsed || condition.clears) return 0;
  pv::RegexMatchSpace space;
  pv::RegexMatcher reference;
  std::string error;
  const bool compare =
      condition.matcher.plain() && reference.Compile("(?:" + std::string(condition.pattern) + ")", error);
  auto match = [&](std::string_view text) {
    std::string_view matched, reference_matched;
    const pv::RegexMatcher::Result result = condition.matcher.Match(space, text, &matched);
    if (!compare) return;
    if (result != reference.Match(space, text, &reference_matched)) std::abort();
    if (result == pv::RegexMatcher::Result::kMatch &&
        (matched.data() != reference_matched.data() || matched.size() != reference_matched.size())) {
      std::abort();
    }
  };
  for (const pv::ContentField& field : fields) match(field.value);
  match(body);
  return 0;
}
