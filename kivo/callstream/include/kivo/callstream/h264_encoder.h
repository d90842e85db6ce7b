#pragma once
// The sharing side's H.264 encoder (libx264 through libavcodec), tuned for live streams: no
// B-frames, no look-ahead, one access unit out for every picture in, parameter sets in-band with
// every key frame, and a key frame whenever the viewer asks for one.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo::callstream {

struct EncoderOptions {
  std::uint32_t width = 0;   // even, at most kMaxEncodedSide
  std::uint32_t height = 0;  // even, at most kMaxEncodedSide
  int frame_rate = 30;
  // Bits per second; 0 encodes at a constant quality instead.
  int bit_rate = 0;
  // Pictures between key frames besides the requested ones; 0 for only the first and requested ones.
  int key_frame_interval = 0;
  // Slice threads of the encoder; 1 gives the same bytes on every run.
  int threads = 1;
};
inline constexpr std::uint32_t kMaxEncodedSide = 8192;

class H264Encoder {
 public:
  [[nodiscard]] static std::expected<H264Encoder, std::string> create(const EncoderOptions& options);
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // Encodes one RGBA picture of the configured size (rows top to bottom, 4 bytes per pixel)
  // into one Annex B access unit; `key_frame` makes it an IDR picture.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> rgba,
                                                                            bool key_frame = false);

  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  struct State;
  explicit H264Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::callstream
