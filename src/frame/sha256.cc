/*
 * Computes SHA-256 by running each 64-byte block through one of two interchangeable engines,
 * PortableBlock or ShaInstructionBlocks, chosen in the constructor through FastEngine. Update
 * first tops up a partly filled buffer_, then hashes whole blocks straight from the caller's
 * memory and keeps the remainder for the next call. HexDigest sends the padding through Update as
 * well, so the last block takes the same path, and then prints state_. Between calls state_ holds
 * the eight words in plain order A to H whichever engine ran, and buffered_ stays below 64.
 */
#include "frame/sha256.h"

#include <cstring>

#include "platform/processor_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PV_SHA_INSTRUCTIONS 1
#endif

namespace pv {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs n from 1 to 31: with n at 0 the left shift would be by the full 32 bits, which C++ leaves
// undefined.
constexpr uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlock(uint32_t* state, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // The first byte is the most significant whatever the machine's own byte order: 61 62 63 80
    // gives 0x61626380.
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef PV_SHA_INSTRUCTIONS
// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
// instructions the rounds below use beside them, as the C library found them
// when the program started: asking the processor again (cpuid) costs
// several microseconds per question on a virtual machine.
bool HasShaInstructions() { return os::ProcessorHasShaInstructions(); }

// The 64 rounds of each block with the SHA instructions: four rounds per
// group, the state kept as the pairs ABEF and CDGH the instructions take.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaInstructionBlocks(uint32_t* state, const uint8_t* data,
                                                                       size_t count) {
  // Reverses the bytes within each 32-bit word, doing for four words at once what the shifts in
  // PortableBlock do.
  const __m128i kByteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; count > 0; --count, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), kByteOrder);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // w is a ring of sixteen words: group g reads slot g & 3, while slot (g + 3) & 3 holds the
      // group before and will later hold group g + 3.
      __m128i& current = w[g & 3];
      __m128i& previous = w[(g + 3) & 3];
      __m128i& next = w[(g + 1) & 3];
      __m128i message =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // Does two rounds with the low two message words. The registers then swap roles, which is
      // why the second call, for the upper two words, names them the other way round.
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      // Groups 0 to 3 use the block's own words, so the first computed group is 4, finished at g =
      // 3, and the last is 15, finished at g = 14.
      if (g >= 3 && g <= 14) {
        // The next group's words, from the one before and this one.
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4)), current);
      }
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
      // Has to follow the step above, which still reads the old words in previous. This begins the
      // words of group g + 3, so 12 is the last useful g.
      if (g >= 1 && g <= 12) previous = _mm_sha256msg1_epu32(previous, current);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);    // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(tmp, state1, 0xF0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(state1, tmp, 8));     // HGFE
}
#endif

bool FastEngine(Sha256::Engine engine) {
#ifdef PV_SHA_INSTRUCTIONS
  static const bool has = HasShaInstructions();
  return engine == Sha256::Engine::kFastest && has;
#else
  (void)engine;
  return false;
#endif
}

}  // namespace

Sha256::Sha256(Engine engine)
    : fast_(FastEngine(engine)),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      buffer_{} {}

void Sha256::Blocks(const uint8_t* blocks, size_t count) {
#ifdef PV_SHA_INSTRUCTIONS
  if (fast_) {
    ShaInstructionBlocks(state_, blocks, count);
    return;
  }
#endif
  for (; count > 0; --count, blocks += 64) PortableBlock(state_, blocks);
}

void Sha256::Update(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  length_ += size;
  if (buffered_ != 0) {
    const size_t take = size < 64 - buffered_ ? size : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < 64) return;
    Blocks(buffer_, 1);
    buffered_ = 0;
  }
  Blocks(bytes, size / 64);
  bytes += size / 64 * 64;
  size %= 64;
  std::memcpy(buffer_, bytes, size);
  buffered_ = size;
}

std::string Sha256::HexDigest() {
  // Taken before the padding goes through Update, which adds to length_ too.
  const uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  // The 0x80 byte and zeros, up to 8 bytes short of a block end: 55 buffered bytes give 1 and
  // finish one block, 56 give 64 and run into a second. That is the longest case, 64 + 8 = 72
  // bytes of pad.
  const size_t pad_size = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
  for (int i = 0; i < 8; ++i) pad[pad_size + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(pad, pad_size + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint32_t word : state_) {
    for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 0xF];
  }
  return hex;
}

}  // namespace pv
