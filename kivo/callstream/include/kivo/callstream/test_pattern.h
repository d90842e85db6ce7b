#pragma once
// A generated picture for streams without a camera or a screen behind them (the local stream
// host, tests, benchmarks). It survives lossy coding and says which picture of the stream it is:
// the picture number as 16 black-or-white blocks across the top quarter, and under them eight
// colour bars that move 4 pixels to the left with every picture.

#include <cstdint>
#include <optional>
#include <vector>

#include "kivo/callstream/h264_decoder.h"

namespace kivo::callstream {

// RGBA, rows top to bottom; sides of at least 16 pixels.
std::vector<std::uint8_t> pattern_picture(std::uint32_t width, std::uint32_t height, std::uint32_t index);

// The picture number (modulo 2^16) read back from the blocks of a decoded pattern, or nullopt
// when the picture is too small to carry it.
std::optional<std::uint32_t> pattern_index(const DecodedFrame& picture);

// The mean absolute difference per colour channel between a decoded picture and pattern
// picture `index` of its size (0 for a perfect match, 255 at most).
double pattern_difference(const DecodedFrame& picture, std::uint32_t index);

}  // namespace kivo::callstream
