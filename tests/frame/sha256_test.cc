#include "frame/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

std::string HashOf(std::string_view bytes, size_t piece, Sha256::Engine engine) {
  Sha256 hash(engine);
  for (size_t at = 0; at < bytes.size(); at += piece) hash.Update(bytes.substr(at, piece));
  return hash.HexDigest();
}

// The published test vectors, fed whole and in pieces that cross the
// 64-byte blocks at every offset (the padding of 55, 56 and 64 bytes), by
// both engines (on a processor without SHA instructions both are the
// portable one).
TEST(Sha256Test, PublishedVectorsInAnyPieces) {
  const struct {
    std::string input;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : kCases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(1) << 20}) {
      for (Sha256::Engine engine : {Sha256::Engine::kFastest, Sha256::Engine::kPortable}) {
        EXPECT_EQ(HashOf(c.input, piece, engine), c.digest)
            << c.input.size() << " bytes in pieces of " << piece << ", engine " << static_cast<int>(engine);
      }
    }
  }
}

// Every length from 0 to 300 bytes of varied content: the engines agree
// (each block of many at once, and the tail blocks of the padding).
TEST(Sha256Test, BothEnginesAgreeOnEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view input(bytes.data(), length);
    EXPECT_EQ(HashOf(input, length + 1, Sha256::Engine::kFastest), HashOf(input, length + 1, Sha256::Engine::kPortable))
        << length;
  }
}

}  // namespace
}  // namespace pv
