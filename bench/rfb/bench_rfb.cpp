// Decoding throughput of full-screen 1280 × 800 updates from memory, the RGBA conversion
// included, in updates per second; and, for scale, a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "rfb/update.h"
#include "wire.h"

namespace {

using remote::rfb::RfbFramebuffer;
using remote::rfb::RfbStream;
using remote::rfb::testing::Bytes;
using remote::rfb::testing::UpdateBuilder;

constexpr std::uint16_t kWidth = 1280;
constexpr std::uint16_t kHeight = 800;

// The framebuffer is allocated once and reused, while each iteration opens a fresh stream over the
// same body, since reading consumes a stream.
void decode(benchmark::State& state, const Bytes& body) {
  RfbFramebuffer framebuffer = RfbFramebuffer::create(kWidth, kHeight);
  for (auto _ : state) {
    RfbStream stream = RfbStream::over_memory(body);
    auto applied = remote::rfb::apply_framebuffer_update(stream, framebuffer, remote::rfb::kClientPixelFormat);
    // A failed decode marks the run skipped, with the decoder's error text.
    if (!applied) state.SkipWithError(applied.error().text.c_str());
    // Passing the pixel pointer to DoNotOptimize keeps the compiler from dropping the decode as
    // unused.
    benchmark::DoNotOptimize(framebuffer.pixels().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  // kIsRate divides the iteration count by the elapsed time, giving full-screen updates decoded
  // per second.
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Raw(benchmark::State& state) {
  // A fixed seed makes every run decode the same bytes; the lambda ignores the coordinates and
  // returns one random 32-bit value per pixel.
  std::mt19937 random(1);
  const Bytes body = UpdateBuilder(1).raw(0, 0, kWidth, kHeight, [&](std::uint32_t, std::uint32_t) { return random(); }).bytes();
  decode(state, body);
}

void BM_Rre2000(benchmark::State& state) {
  std::mt19937 random(2);
  // Positions are drawn below kWidth − 40 and kHeight − 40, and sizes from 1 to 40. The largest x,
  // 1239, plus the largest width, 40, therefore ends at 1279, inside the 1280-wide screen, and
  // vertically the bound is 759 + 40 = 799.
  std::vector<UpdateBuilder::Sub> subs(2000);
  for (auto& s : subs) {
    s = {static_cast<std::uint32_t>(random()), static_cast<std::uint16_t>(random() % (kWidth - 40)),
         static_cast<std::uint16_t>(random() % (kHeight - 40)), static_cast<std::uint16_t>(1 + random() % 40),
         static_cast<std::uint16_t>(1 + random() % 40)};
  }
  // The 2000 subrectangles are drawn over a 0x202020 background that covers the whole screen.
  decode(state, UpdateBuilder(1).rre(0, 0, kWidth, kHeight, 0x202020, subs).bytes());
}

void BM_CopyRect(benchmark::State& state) {
  // The whole screen scrolled down by one row: source and destination overlap.
  decode(state, UpdateBuilder(1).copy(0, 1, kWidth, kHeight - 1, 0, 0).bytes());
}

// The memory bandwidth a Raw update's pixel bytes cost when merely copied.
void BM_MemcpyOfRawPixels(benchmark::State& state) {
  // 1280 × 800 × 4 = 4,096,000 bytes, the size of a Raw update's pixels at four bytes each.
  const std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 0x5A);
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    // ClobberMemory makes the copied bytes count as written, so the memcpy cannot be elided.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size()));
  state.counters["copies_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rre2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyRect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyOfRawPixels)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
