// The process-wide pseudo-random generator: unique file names and waiting
// times draw from it. Seeded once from the millisecond counter mixed with the
// process id, so two copies started in the same millisecond draw differently.
#pragma once

#include <cstdint>

namespace pv {

class Random {
 public:
  explicit Random(uint64_t seed = 0x9E3779B97F4A7C15ull) { Seed(seed); }
  void Seed(uint64_t seed) {
    state_ = seed ? seed : 0x9E3779B97F4A7C15ull;
    Next();
  }
  // A number from 0 to bound - 1, uniformly (bound > 0).
  uint32_t Below(uint32_t bound) {
    // Multiply-shift keeps the draw uniform enough for bound << 2^32.
    return static_cast<uint32_t>((static_cast<uint64_t>(Next() >> 32) * bound) >> 32);
  }
  uint64_t Next() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_ = 0;
};

}  // namespace pv
