// Micro-benchmarks of the console's text operations on a 16 KiB and a
// 16 MiB line of mixed ASCII and multi-byte text.

#include <benchmark/benchmark.h>

#include "unicode_text.h"
#include "utf8.h"

namespace {

zorbel::SecureBytes mixedLine(std::size_t size) {
  static const std::string piece =
      "sk-proj-Quick_brown-fox 0123456789 \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82 "
      "e\xCC\x81 ";
  zorbel::SecureBytes line;
  line.reserve(size);
  line.push_back(' ');
  while (line.size() + piece.size() + 1 < size) line.insert(line.end(), piece.begin(), piece.end());
  while (line.size() < size) line.push_back(' ');
  return line;
}

void decode(benchmark::State& state) {
  const zorbel::SecureBytes line = mixedLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    zorbel::SecureBytes copy = line;
    benchmark::DoNotOptimize(zorbel::repairUtf8(std::move(copy)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void decodeIllFormed(benchmark::State& state) {
  zorbel::SecureBytes line = mixedLine(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 100; i < line.size(); i += 1000) line[i] = 0xFF;
  for (auto _ : state) {
    zorbel::SecureBytes copy = line;
    benchmark::DoNotOptimize(zorbel::repairUtf8(std::move(copy)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void trim(benchmark::State& state) {
  const zorbel::SecureBytes line = mixedLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel::trimWhitespaceAndNewlines(zorbel::SecureText{line}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void count(benchmark::State& state) {
  const zorbel::SecureBytes line = mixedLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zorbel::characterCount(zorbel::asText(line)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t small = 16 << 10;
constexpr std::int64_t large = 16 << 20;

BENCHMARK(decode)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(decodeIllFormed)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(trim)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);
BENCHMARK(count)->Arg(small)->Arg(large)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
