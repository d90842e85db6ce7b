// The remote picture: converting a new 1920 × 1080 RGBA snapshot for drawing, and painting it
// into a 1280 × 800 window, scaled to fit and 1:1.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <vector>

#include "kivo/ui/canvas.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Each pixel's red, green and blue are the top three bytes of its index times a fixed constant
// (wrapping in 32 bits), so neighbouring pixels differ; pixel 0 comes out opaque black because its
// product is 0.
std::vector<std::uint8_t> desktop() {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto p = static_cast<std::uint32_t>(i / 4) * 2654435761u;
    rgba[i] = static_cast<std::uint8_t>(p >> 24);
    rgba[i + 1] = static_cast<std::uint8_t>(p >> 16);
    rgba[i + 2] = static_cast<std::uint8_t>(p >> 8);
    rgba[i + 3] = 0xff;
  }
  return rgba;
}

void BM_ConvertSnapshot(benchmark::State& state) {
  const auto rgba = desktop();
  // The picture is made once, outside the loop, so each iteration times only assign_rgba
  // converting into a picture that already exists; the stride of 7680 bytes means rows are packed
  // with no padding.
  auto picture = kivo::ui::Picture::from_rgba(kWidth, kHeight, rgba, kWidth * 4);
  for (auto _ : state) {
    if (!picture->assign_rgba(kWidth, kHeight, rgba, kWidth * 4)) state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
  // Each conversion counts as 1920 × 1080 × 4 = 8,294,400 input bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_ConvertSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The session surface of a 1280 × 800 window: below the 48 px header, right of the 64 px rail.
void BM_PaintPicture(benchmark::State& state) {
  const bool fit = state.range(0) != 0;
  const auto rgba = desktop();
  const auto picture = kivo::ui::Picture::from_rgba(kWidth, kHeight, rgba, kWidth * 4);
  cairo_surface_t* window = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 800);
  cairo_t* cr = cairo_create(window);
  kivo::ui::Canvas canvas(cr);
  // 1216 × 752 is what remains of 1280 × 800 after the 64 px rail and the 48 px header.
  const kivo::ui::Rect surface{64, 48, 1216, 752};
  // With these sizes s = min(1216/1920, 752/1080) ≈ 0.633, so width is the limiting side.
  const double s = std::min(surface.w / kWidth, surface.h / kHeight);
  // When fitting, the picture is 1216 × 684 and sits 34 px below the surface's top edge at y = 82,
  // leaving equal bands above and below.
  const kivo::ui::Rect dest = fit ? kivo::ui::Rect{surface.x, surface.y + (surface.h - kHeight * s) / 2, kWidth * s, kHeight * s}
                                  : surface;  // 1:1 squeezed to the surface in both directions
  for (auto _ : state) {
    // Clearing to black first gives every paint the same starting surface, including the bands
    // that the fitted picture leaves uncovered.
    canvas.fill_rect(surface, kivo::ui::Color::hex(0x000000));
    canvas.draw_picture(*picture, dest);
    // Flushing makes cairo finish its drawing into the image surface inside the timed iteration.
    cairo_surface_flush(window);
  }
  // The context is destroyed before the surface it draws on.
  cairo_destroy(cr);
  cairo_surface_destroy(window);
}
BENCHMARK(BM_PaintPicture)->ArgName("fit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
