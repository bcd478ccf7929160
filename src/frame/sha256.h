// SHA-256 (FIPS 180-4), fed in pieces of any size.
//
// Used where two byte strings must be told apart by a short value that
// nobody can make collide on purpose: the identity of a message in the
// delivery journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pv {

class Sha256 {
 public:
  // kFastest uses the processor's SHA instructions where it has them (the
  // same digests, several times faster), kPortable plain C++ everywhere.
  enum class Engine { kFastest, kPortable };
  explicit Sha256(Engine engine = Engine::kFastest);
  // Adds bytes to what is hashed.
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The hash of everything added, as 64 lower-case hexadecimal digits. Ends
  // the hashing: the object is not used afterwards.
  std::string HexDigest();

 private:
  // Hashes `count` whole 64-byte blocks.
  void Blocks(const uint8_t* blocks, size_t count);

  bool fast_;
  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes added
};

}  // namespace pv
