// Feeds arbitrary bytes, split into pieces at newlines, to the long-form
// address parser and checks what every entry must satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/lists.h"
#include "message/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  pv::TextList pieces;
  size_t total = 0;
  while (!input.empty()) {
    size_t newline = input.find('\n');
    std::string_view piece = input.substr(0, newline);
    pieces.Add(piece);
    total += pieces[pieces.size() - 1].size();  // a piece keeps at most 255 bytes
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
  }
  pv::AddressList list;
  pv::ParseAddressPieces(list, pieces, total);
  if (!pieces.empty()) std::abort();
  for (const pv::AddressEntry& entry : list) {
    if (entry.address.empty() || entry.form > 7 || entry.aliased) std::abort();
  }
  return 0;
}
