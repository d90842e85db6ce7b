// The viewer's cost per picture: decoding one access unit and converting the picture to RGBA,
// at 1280 × 720 and 1920 × 1080, over a moving pattern encoded the way the sharing side does it.
// The decode-only figures show what the conversion adds.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kivo/callstream/h264_decoder.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/callstream/test_pattern.h"

namespace {

using namespace kivo::callstream;

constexpr std::uint32_t kUnits = 60;

// One key frame, then pictures that refer to their predecessors; decoding it in a loop starts
// again at the key frame.
const std::vector<std::vector<std::uint8_t>>& stream(std::uint32_t width, std::uint32_t height) {
  static std::vector<std::vector<std::uint8_t>> units;
  static std::uint32_t made_width = 0;
  if (made_width != width) {
    units.clear();
    auto encoder = H264Encoder::create({.width = width, .height = height});
    for (std::uint32_t i = 0; i < kUnits; ++i) units.push_back(*encoder->encode(pattern_picture(width, height, i), i == 0));
    made_width = width;
  }
  return units;
}

void run(benchmark::State& state, bool convert) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto& units = stream(width, height);
  auto decoder = H264Decoder::create({.threads = static_cast<int>(state.range(2))});
  DecodedFrame picture;
  std::size_t next = 0;
  for (auto _ : state) {
    auto finished = decoder->submit(units[next]);
    if (convert && finished && *finished) decoder->convert_latest(picture);
    benchmark::DoNotOptimize(picture.rgba.data());
    next = (next + 1) % units.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeAndConvert(benchmark::State& state) { run(state, true); }
void BM_DecodeOnly(benchmark::State& state) { run(state, false); }

}  // namespace

// width, height, decoder slice threads
BENCHMARK(BM_DecodeAndConvert)->Args({1280, 720, 1})->Args({1920, 1080, 1})->Args({1920, 1080, 2})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Args({1280, 720, 1})->Args({1920, 1080, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
