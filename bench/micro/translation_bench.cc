// The translation of a 64 KiB block through a table, against the bare loop
// that any program would write for it, over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "message/charset.h"

namespace {

constexpr size_t kBlock = 65536;

// Code page 866 text: letters of both Cyrillic halves, blanks and ASCII.
std::vector<char> Cp866Block() {
  std::vector<char> block(kBlock);
  static const char kAscii[] = " test 0123456789\r\n";
  for (size_t i = 0; i < kBlock; ++i) {
    size_t k = i % 80;
    if (k < 48) {
      block[i] = static_cast<char>(0x80 + k);  // 0x80 to 0xAF
    } else if (k < 64) {
      block[i] = static_cast<char>(0xE0 + (k - 48));  // 0xE0 to 0xEF
    } else {
      block[i] = kAscii[k - 64];
    }
  }
  return block;
}

void BM_TranslateBytes(benchmark::State& state) {
  std::vector<char> block = Cp866Block();
  for (auto _ : state) {
    pv::TranslateBytes(0, block.data(), block.size());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_TranslateBytes);

// The floor: one load from a 256-entry table per byte, in place.
void BM_BareLookupLoop(benchmark::State& state) {
  std::vector<char> block = Cp866Block();
  const uint8_t* table = pv::TranslationTable(0);
  for (auto _ : state) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block.data());
    for (size_t i = 0; i < kBlock; ++i) bytes[i] = table[bytes[i]];
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BareLookupLoop);

}  // namespace
