// ReadLine over a 100 MB file whose lines end in CR LF, LF, CR and LF CR in
// turn, with lines of many lengths (some past 255 bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/text.h"
#include "message/line_file.h"

namespace {

constexpr size_t kFileSize = 100u << 20;

const std::string& MixedLineFile() {
  static const std::string path = [] {
    std::string name = (std::filesystem::temp_directory_path() / "postvane-micro-lines.txt").string();
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    static const char* const kEnds[] = {"\r\n", "\n", "\r", "\n\r"};
    std::string text;
    size_t written = 0;
    for (size_t n = 0; written < kFileSize; ++n) {
      text.assign(n % 300, static_cast<char>('a' + n % 26));
      text += kEnds[n % 4];
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      written += text.size();
    }
    return name;
  }();
  return path;
}

struct RemoveFileAtExit {
  ~RemoveFileAtExit() { std::remove(MixedLineFile().c_str()); }
};

template <typename Line>
void ReadAllLines(benchmark::State& state) {
  static RemoveFileAtExit cleanup;
  const std::string& path = MixedLineFile();
  uint64_t bytes = 0;
  for (auto _ : state) {
    pv::LineFile file;
    if (file.Open(path, pv::LineFile::kReaderMode) != 0) {
      state.SkipWithError("cannot open the line file");
      return;
    }
    Line line;
    size_t lines = 0;
    while (!file.AtEnd()) {
      file.ReadLine(line);
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
    file.Close();
    bytes += kFileSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Lines cut at 255 bytes, as every configuration and header reader takes them.
void BM_ReadLineShort(benchmark::State& state) { ReadAllLines<pv::Str>(state); }
BENCHMARK(BM_ReadLineShort)->Unit(benchmark::kMillisecond);

// Whole lines whatever their length.
void BM_ReadLineWhole(benchmark::State& state) { ReadAllLines<std::string>(state); }
BENCHMARK(BM_ReadLineWhole)->Unit(benchmark::kMillisecond);

}  // namespace
