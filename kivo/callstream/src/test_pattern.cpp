/*
 * Draws a picture that says which picture of a stream it is, and reads that back after lossy
 * coding. The pixel function defines every pixel from size, index and position: the top quarter
 * holds 16 black-or-white blocks giving the index, most significant bit first, and below them
 * eight colour bars shift 4 pixels left per index. pattern_picture renders it, pattern_index
 * samples the middle of each block, and pattern_difference compares a decoded picture against it
 * pixel by pixel.
 */
#include "kivo/callstream/test_pattern.h"

#include <array>
#include <cstdlib>

namespace kivo::callstream {
namespace {

constexpr std::uint32_t kIndexBits = 16;
// Every channel is 16 or 235, never 0 or 255.
constexpr std::array<std::array<std::uint8_t, 3>, 8> kBars = {{
    {235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
    {235, 16, 235}, {235, 16, 16}, {16, 16, 235}, {16, 16, 16},
}};

std::uint32_t strip_height(std::uint32_t height) { return height / 4; }

std::array<std::uint8_t, 3> pixel(std::uint32_t width, std::uint32_t height, std::uint32_t index, std::uint32_t x,
                                  std::uint32_t y) {
  if (y < strip_height(height)) {
    // Example: width 64 makes each block 4 pixels wide, so x = 10 reads bit 2, counted from the
    // most significant of the 16.
    const std::uint32_t bit = x * kIndexBits / width;
    const bool set = ((index >> (kIndexBits - 1 - bit)) & 1u) != 0;
    const std::uint8_t v = set ? 235 : 16;
    return {v, v, v};
  }
  // Example: width 64 makes each bar 8 pixels wide; index 2 shifts by 8 pixels, exactly one bar,
  // and the modulo wraps the rightmost bars back to the first.
  const std::uint64_t shifted = x + static_cast<std::uint64_t>(index) * 4;
  return kBars[(shifted * kBars.size() / width) % kBars.size()];
}

}  // namespace

std::vector<std::uint8_t> pattern_picture(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto c = pixel(width, height, index, x, y);
      row[x * 4 + 0] = c[0];
      row[x * 4 + 1] = c[1];
      row[x * 4 + 2] = c[2];
      row[x * 4 + 3] = 255;
    }
  }
  return rgba;
}

std::optional<std::uint32_t> pattern_index(const DecodedFrame& picture) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  // Blocks need at least one pixel each across, and a height of 16 or more gives a strip at least
  // 4 rows high.
  if (w < kIndexBits || h < 16 || picture.rgba.size() != static_cast<std::size_t>(w) * h * 4) return std::nullopt;
  // Sampling the middle row of the strip keeps away from the bars underneath.
  const std::uint32_t y = strip_height(h) / 2;
  std::uint32_t index = 0;
  for (std::uint32_t bit = 0; bit < kIndexBits; ++bit) {
    // The middle of the block, away from the ringing at its edges.
    const std::uint32_t x = static_cast<std::uint32_t>((2ull * bit + 1) * w / (2 * kIndexBits));
    const std::uint8_t* p = picture.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    // 128 lies between the 16 and 235 the blocks are drawn with, so either level survives coding
    // noise.
    const unsigned luma = (p[0] + p[1] + p[2]) / 3;
    index = (index << 1) | (luma > 128 ? 1u : 0u);
  }
  return index;
}

double pattern_difference(const DecodedFrame& picture, std::uint32_t index) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  // A missing picture or a buffer that does not match its size reports the worst score.
  if (w == 0 || h == 0 || picture.rgba.size() != static_cast<std::size_t>(w) * h * 4) return 255;
  std::uint64_t total = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto expected = pixel(w, h, index, x, y);
      const std::uint8_t* p = picture.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      for (int c = 0; c < 3; ++c) total += static_cast<std::uint64_t>(std::abs(int(p[c]) - int(expected[c])));
    }
  }
  // Alpha is ignored: the total covers three channels for each pixel.
  return static_cast<double>(total) / (3.0 * w * h);
}

}  // namespace kivo::callstream
