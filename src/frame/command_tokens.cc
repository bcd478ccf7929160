#include "frame/command_tokens.h"

#include "frame/text.h"

namespace pv {

std::vector<std::string> TokeniseCommandLine(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false;
  auto finish = [&] {
    if (!token.empty()) {
      if (token.size() > Str::kCapacity) token.resize(Str::kCapacity);
      tokens.push_back(std::move(token));
    }
    token.clear();
  };
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      finish();
    } else {
      token += c;
    }
  }
  finish();
  return tokens;
}

}  // namespace pv
