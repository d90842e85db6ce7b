#pragma once
// Server pixel values → the framebuffer's RGBA bytes.

#include <cstddef>
#include <cstdint>

#include "rfb/handshake.h"

namespace remote::rfb {

// (bits-per-pixel + 7) / 8; the decoders accept 1 to 4.
inline unsigned bytes_per_pixel(const RfbPixelFormat& format) { return (format.bits_per_pixel + 7u) / 8u; }

// Whether pixels of `format` are the bytes B, G, R, unused, which bgrx_to_rgba converts.
bool is_bgrx(const RfbPixelFormat& format);

// Converts `count` pixels from B, G, R, unused to R, G, B, 255. `from` and `to` may be the
// same memory (in place) but must not otherwise overlap.
void bgrx_to_rgba(const std::uint8_t* from, std::uint8_t* to, std::size_t count);

// Decodes pixel values of any format with 1 to 4 bytes per pixel.
class PixelDecoder {
 public:
  explicit PixelDecoder(const RfbPixelFormat& format);
  // One pixel from bytes_per_pixel() bytes, as the RGBA bytes packed in memory order.
  std::uint32_t decode(const std::uint8_t* bytes) const;
  // `count` pixels from packed values into RGBA bytes.
  void decode_row(const std::uint8_t* from, std::uint8_t* to, std::size_t count) const;
  unsigned bytes_per_pixel() const { return bytes_; }
  bool bgrx() const { return bgrx_; }

 private:
  RfbPixelFormat format_;
  unsigned bytes_;
  bool bgrx_;
};

}  // namespace remote::rfb
