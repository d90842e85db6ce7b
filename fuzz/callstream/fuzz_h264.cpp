// An H.264 byte stream from a hostile device: cut into access units and decoded, every unit in
// turn, as the decode thread does. Nothing crashes, and every picture that comes out is within
// the size limit and exactly as large as its pixels say.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo/base/log.h"
#include "kivo/callstream/annexb.h"
#include "kivo/callstream/h264_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::callstream;
  const std::span<const std::uint8_t> stream(data, size);
  auto decoder = H264Decoder::create({.threads = 1});
  if (!decoder) kivo::fatal("the H.264 decoder cannot be created");
  DecodedFrame picture;
  for (const auto& unit : split_access_units(stream)) {
    (void)is_key_frame(unit);
    auto finished = decoder->submit(unit);
    if (!finished || !*finished) continue;
    if (!decoder->convert_latest(picture)) continue;
    if (picture.width == 0 || picture.height == 0 || picture.width > kMaxPictureSide ||
        picture.height > kMaxPictureSide) {
      kivo::fatal("a decoded picture is outside the size limit");
    }
    if (picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
      kivo::fatal("a decoded picture's pixels do not match its size");
    }
  }
  return 0;
}
