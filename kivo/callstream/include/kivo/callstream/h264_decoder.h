#pragma once
// The call-stream H.264 decoder: Annex B access units in, RGBA pictures out. Built for live
// streams: slice threads only (frame threads would hold every picture back by a frame), no
// picture after a damaged one until the next key frame, and pictures larger than 4096 × 4096
// refused before the decoder allocates them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::callstream {

inline constexpr std::uint32_t kMaxPictureSide = 4096;

// A decoded picture: RGBA, 4 bytes per pixel, rows top to bottom without padding.
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct DecoderOptions {
  // Slice threads; 0 lets the library pick one per core. At most kMaxDecoderThreads.
  int threads = 1;
};
inline constexpr int kMaxDecoderThreads = 64;

struct DecodeError {
  enum class Kind {
    Invalid,   // the access unit could not be decoded
    TooLarge,  // the stream announced a picture above kMaxPictureSide in a direction
  };
  Kind kind = Kind::Invalid;
  std::string text;
};

class H264Decoder {
 public:
  // Fails only on a thread count out of range or when the library has no H.264 decoder.
  [[nodiscard]] static std::expected<H264Decoder, std::string> create(DecoderOptions options = {});
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // Decodes one access unit. True when it finished a picture, which is held (replacing any
  // earlier one not yet converted) until convert_latest. After an error, no picture is
  // finished until a key frame decodes cleanly: frames that refer to a damaged one would show
  // the damage.
  [[nodiscard]] std::expected<bool, DecodeError> submit(std::span<const std::uint8_t> access_unit);

  // Converts the held picture into `out` and lets it go; false when none is held. The only copy
  // of the picture's pixels: the conversion writes straight into `out.rgba`, whose buffer is
  // reused when it already has the right size.
  bool convert_latest(DecodedFrame& out);

  // submit and convert_latest in one: the picture this access unit finished, if any.
  std::optional<DecodedFrame> decode(std::span<const std::uint8_t> access_unit);

  // Whether the decoder waits for a key frame after an error.
  bool awaiting_key_frame() const;

 private:
  struct State;
  explicit H264Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::callstream
