#include <string>
#include <vector>

#include "frame/text.h"
#include "program/startup.h"

int main(int argc, char** argv) {
  // Each non-empty argument word is one token, cut at 255 bytes.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string word(argv[i]);
    if (word.empty()) continue;
    if (word.size() > pv::Str::kCapacity) word.resize(pv::Str::kCapacity);
    args.push_back(std::move(word));
  }
  return pv::RunPostvane(args);
}
