// Feeds arbitrary bytes to the short-form address parser and checks what every
// entry must satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "message/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pv::AddressList list;
  pv::ParseAddresses(list, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const pv::AddressEntry& entry : list) {
    if (entry.address.empty() || entry.address == "@" || entry.form > 7 || entry.aliased) std::abort();
  }
  return 0;
}
