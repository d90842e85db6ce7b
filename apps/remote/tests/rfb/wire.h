/*
 * Builds the byte streams an RFB server sends (ServerInit and FramebufferUpdate messages) and
 * decodes those updates again with a slow reference decoder that tests can compare with the
 * client's framebuffer. The put helpers append big-endian integers and pixels to a Bytes vector,
 * and UpdateBuilder chains them into one update: header first, then rectangles. reference_apply
 * reads an update through a ReferenceReader, which never reads past its span, and writes clipped
 * pixels into a ReferenceFrame. same_pixels then compares that frame byte for byte with an
 * RfbFramebuffer. Colours are given as 0xRRGGBB throughout and stored as rgba_of values.
 */
#pragma once
// Server-side RFB bytes for tests and fuzzers: builders for the messages a server sends,
// and a plain reference decoder that follows the update rules pixel by pixel, to compare
// the client's decoders with.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rfb/handshake.h"
#include "rfb/update.h"

namespace remote::rfb::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// Big-endian, as on the RFB wire: 0x0140 appends 0x01 then 0x40.
inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Two big-endian halves, high half first, so 0x00010002 appends 00 01 00 02.
inline void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Appends only the bytes, with no length; put_string adds the length prefix.
inline void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// RFB string: length, then the bytes.
inline void put_string(Bytes& out, std::string_view text) {
  put32(out, static_cast<std::uint32_t>(text.size()));
  put_text(out, text);
}
// A pixel in the client's format: the bytes B, G, R, 0 of an 0xRRGGBB colour.
inline void put_pixel(Bytes& out, std::uint32_t rgb) {
  // Low byte first: 0x336699 appends 99 66 33 00.
  out.push_back(static_cast<std::uint8_t>(rgb));
  out.push_back(static_cast<std::uint8_t>(rgb >> 8));
  out.push_back(static_cast<std::uint8_t>(rgb >> 16));
  out.push_back(0);
}
// The RGBA bytes the framebuffer holds for an 0xRRGGBB colour, packed in memory order.
inline std::uint32_t rgba_of(std::uint32_t rgb) {
  // Moves red to the low byte and blue to bits 16–23, and sets alpha to 0xFF. For example,
  // 0x336699 becomes 0xFF996633, whose bytes on a little-endian host read 33 66 99 FF.
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16) | 0xFF000000u;
}

// ServerInit with the client's own pixel format.
inline Bytes server_init(std::uint16_t width, std::uint16_t height, std::string_view name = "test") {
  // Writes width and height, then the encoded client pixel format, then the desktop name as an RFB
  // string.
  Bytes out;
  put16(out, width);
  put16(out, height);
  const auto format = kClientPixelFormat.encode();
  out.insert(out.end(), format.begin(), format.end());
  put_string(out, name);
  return out;
}

// A FramebufferUpdate after its message-type byte (with_type adds the 0 in front).
class UpdateBuilder {
 public:
  // Writes the padding byte and then the rectangle count exactly as given, whatever rectangles are
  // appended later, so a test can announce a count that differs from the rectangles it writes.
  explicit UpdateBuilder(std::uint16_t rectangles, bool with_type = false) {
    if (with_type) put8(bytes_, 0);
    put8(bytes_, 0);
    put16(bytes_, rectangles);
  }
  // Writes position and size as big-endian 16-bit values, then the encoding as its 32-bit
  // two's-complement bit pattern. A caller that uses header alone writes its own rectangle body
  // after it.
  UpdateBuilder& header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
    put16(bytes_, x);
    put16(bytes_, y);
    put16(bytes_, w);
    put16(bytes_, h);
    put32(bytes_, static_cast<std::uint32_t>(encoding));
    return *this;
  }
  // Raw, every pixel from `colour(column, row)`.
  template <class Colour>
  UpdateBuilder& raw(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, Colour colour) {
    header(x, y, w, h, kEncodingRaw);
    // Reserves room for w*h four-byte pixels: a 20-pixel square needs 20*20*4 = 1600 bytes.
    bytes_.reserve(bytes_.size() + std::size_t{w} * h * 4);
    // Row-major order, left to right within each row, as Raw rectangles are laid out.
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t c = 0; c < w; ++c) put_pixel(bytes_, colour(c, r));
    }
    return *this;
  }
  UpdateBuilder& solid(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    // A Raw rectangle in which every pixel has the same colour, so its byte length is the same as
    // any Raw rectangle of that size.
    return raw(x, y, w, h, [rgb](std::uint32_t, std::uint32_t) { return rgb; });
  }
  UpdateBuilder& copy(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint16_t sx,
                      std::uint16_t sy) {
    // The CopyRect body is only the source position; the pixels come from the framebuffer the
    // client already holds.
    header(x, y, w, h, kEncodingCopyRect);
    put16(bytes_, sx);
    put16(bytes_, sy);
    return *this;
  }
  // One RRE subrectangle; reference_apply adds its position to the enclosing rectangle's top-left
  // corner.
  struct Sub {
    std::uint32_t rgb;
    std::uint16_t x, y, w, h;
  };
  // RRE body: the subrectangle count, the background pixel, then each subrectangle's pixel and
  // geometry in the order given.
  UpdateBuilder& rre(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t background,
                     std::span<const Sub> subs) {
    header(x, y, w, h, kEncodingRre);
    put32(bytes_, static_cast<std::uint32_t>(subs.size()));
    put_pixel(bytes_, background);
    for (const Sub& s : subs) {
      put_pixel(bytes_, s.rgb);
      put16(bytes_, s.x);
      put16(bytes_, s.y);
      put16(bytes_, s.w);
      put16(bytes_, s.h);
    }
    return *this;
  }
  // Returned as a mutable reference, so a test can append to the bytes or cut them after building.
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

// The framebuffer as the rules describe it, decoded one pixel at a time.
struct ReferenceFrame {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint32_t> rgba;  // packed in memory order, as rgba_of
  // Counts the updates that reference_apply has applied in full.
  std::uint64_t generation = 0;

  // Every pixel starts at 0, matching a framebuffer that no update has touched.
  ReferenceFrame(std::uint16_t w, std::uint16_t h) : width(w), height(h), rgba(std::size_t{w} * h, 0) {}
  // Does not check bounds; callers test inside() first.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return rgba[std::size_t{y} * width + x]; }
  bool inside(std::uint32_t x, std::uint32_t y) const { return x < width && y < height; }
  // Writes outside the frame are dropped; every decoded rectangle is clipped this way.
  void put(std::uint32_t x, std::uint32_t y, std::uint32_t v) {
    if (inside(x, y)) rgba[std::size_t{y} * width + x] = v;
  }
};

// A cursor over a byte span that hands out pointers to consecutive chunks of it.
class ReferenceReader {
 public:
  explicit ReferenceReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool take(std::size_t n, const std::uint8_t*& out) {
    // at_ never exceeds the span size, so this subtraction cannot wrap. A short read moves the
    // cursor to the end, so every later take fails too and consumed() reports the whole span.
    if (bytes_.size() - at_ < n) {
      at_ = bytes_.size();
      return false;
    }
    out = bytes_.data() + at_;
    at_ += n;
    return true;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Clamps a coordinate sum to 16 bits: 65000 + 1000 gives 65535. Width and height are 16-bit, so
// 65535 is never less than either, and a clamped coordinate always lies outside the frame.
inline std::uint16_t saturate(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

// Applies one update body (after the type byte) with the rules read literally. The error
// is the failure text; `reader` is left after what was read.
inline std::expected<std::uint16_t, std::string> reference_apply(ReferenceFrame& frame, ReferenceReader& reader,
                                                                 const RfbPixelFormat& format) {
  // This is the same text the worker reports for a stream that ends early.
  const std::string eof = "failed to fill whole buffer";
  // Refusing at the maximum keeps the increment at the end from wrapping to 0.
  if (frame.generation == UINT64_MAX) return std::unexpected("RFB framebuffer generation exhausted");
  const std::uint8_t* p = nullptr;
  if (!reader.take(3, p)) return std::unexpected(eof);
  // p[0] is the padding byte; the count is bytes 1 and 2, big-endian.
  const std::uint16_t count = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
  if (count > 4096) return std::unexpected("RFB update has too many rectangles");
  // Bytes per pixel, rounded up: 32 bits gives 4, 16 bits gives 2, and 0 bits gives 0, which is
  // refused.
  const unsigned bpp = (format.bits_per_pixel + 7u) / 8u;
  if (bpp < 1 || bpp > 4) return std::unexpected("invalid RFB pixel format");
  auto pixel = [&](const std::uint8_t* b) {
    std::uint32_t v = 0;
    // Assembles the pixel value from bpp bytes in the format's byte order.
    for (unsigned i = 0; i < bpp; ++i) v = format.big_endian ? (v << 8 | b[i]) : (v | std::uint32_t{b[i]} << (8 * i));
    auto comp = [&](std::uint16_t max, std::uint8_t shift) -> std::uint32_t {
      if (max == 0) return 0;
      const std::uint64_t c = shift >= 32 ? 0 : ((v >> shift) & max);
      // Scales a component from 0..max to 0..255 with rounding. For max 31, the value 31 maps to
      // 255 and 16 maps to (4080 + 15) / 31 = 132. A shift of 32 or more reads as 0 instead of
      // shifting past the word.
      return static_cast<std::uint32_t>((c * 255 + max / 2) / max);
    };
    // Red ends up in the low byte and alpha is always 0xFF, the same packing as rgba_of.
    return comp(format.red_max, format.red_shift) | comp(format.green_max, format.green_shift) << 8 |
           comp(format.blue_max, format.blue_shift) << 16 | 0xFF000000u;
  };
  auto be16 = [](const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); };
  // Rows or columns past the framebuffer stay past it (saturation ends at 65535), so the
  // loops stop at the first coordinate outside.
  auto fill = [&](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t v) {
    for (std::uint32_t r = 0; r < h && saturate(y + r) < frame.height; ++r) {
      for (std::uint32_t c = 0; c < w && saturate(x + c) < frame.width; ++c) frame.put(saturate(x + c), saturate(y + r), v);
    }
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!reader.take(12, p)) return std::unexpected(eof);
    const std::uint16_t x = be16(p), y = be16(p + 2), w = be16(p + 4), h = be16(p + 6);
    // The encoding is read as a signed 32-bit value, so a pseudo-encoding shows as a negative
    // number in the error text.
    const auto encoding = static_cast<std::int32_t>(std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 |
                                                    std::uint32_t{p[10]} << 8 | p[11]);
    if (encoding == 0) {
      // Refuses more than 64 MiB of pixel data before reading any of it: 4096 * 4096 * 4 is
      // exactly the limit and passes.
      if (std::uint64_t{w} * h * bpp > (64u << 20)) return std::unexpected("RFB raw rectangle is too large");
      for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t c = 0; c < w; ++c) {
          if (!reader.take(bpp, p)) return std::unexpected(eof);
          // Raw pixels go through put, so those past the frame are read from the stream and then
          // dropped.
          frame.put(saturate(x + c), saturate(y + r), pixel(p));
        }
      }
    } else if (encoding == 1) {
      if (!reader.take(4, p)) return std::unexpected(eof);
      const std::uint16_t sx = be16(p), sy = be16(p + 2);
      // The source position is read before the size is checked, so on this error the reader stands
      // after both.
      if (std::uint64_t{w} * h > (1u << 24)) return std::unexpected("RFB copy rectangle is too large");
      // Every source pixel is gathered before any is written, so a source that overlaps its
      // destination is copied as it was before this rectangle. Sources outside the frame read as
      // 0.
      std::vector<std::uint32_t> list;
      for (std::uint32_t r = 0; r < h && saturate(y + r) < frame.height; ++r) {
        for (std::uint32_t c = 0; c < w && saturate(x + c) < frame.width; ++c) {
          const std::uint16_t px = saturate(sx + c), py = saturate(sy + r);
          list.push_back(frame.inside(px, py) ? frame.at(px, py) : 0);
        }
      }
      std::size_t k = 0;
      // Uses the same loop bounds as the gathering pass, so k walks the list in step with it.
      for (std::uint32_t r = 0; r < h && saturate(y + r) < frame.height; ++r) {
        for (std::uint32_t c = 0; c < w && saturate(x + c) < frame.width; ++c) {
          frame.put(saturate(x + c), saturate(y + r), list[k++]);
        }
      }
    } else if (encoding == 2) {
      if (!reader.take(4, p)) return std::unexpected(eof);
      const std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
      if (n > 1'000'000) return std::unexpected("RFB RRE update has too many subrectangles");
      // Both limits are checked before the background pixel is read.
      if (std::uint64_t{w} * h > (1u << 24)) {
        return std::unexpected("RRE background rectangle exceeds the pixel work limit");
      }
      if (!reader.take(bpp, p)) return std::unexpected(eof);
      const std::uint32_t background = pixel(p);
      struct Sub {
        std::uint32_t v;
        std::uint16_t x, y, w, h;
      };
      std::vector<Sub> subs;
      std::uint64_t total = 0;
      // Every subrectangle is read and checked before anything is drawn, so a rejected one leaves
      // this rectangle's area untouched.
      for (std::uint32_t k = 0; k < n; ++k) {
        if (!reader.take(bpp + 8, p)) return std::unexpected(eof);
        const Sub s{pixel(p), be16(p + bpp), be16(p + bpp + 2), be16(p + bpp + 4), be16(p + bpp + 6)};
        if (std::uint64_t{s.w} * s.h > (1u << 24)) {
          return std::unexpected("RRE subrectangle exceeds the pixel work limit");
        }
        total += std::uint64_t{s.w} * s.h;
        // The running total caps the summed areas at 2^24, even when each area fits on its own.
        if (total > (1u << 24)) return std::unexpected("RRE subrectangles exceed the pixel work limit");
        subs.push_back(s);
      }
      fill(x, y, w, h, background);
      // Draws the background first, then the subrectangles in stream order, so a later one
      // overdraws an earlier one. Subrectangle positions are offsets from the rectangle and are
      // clipped only by the frame.
      for (const Sub& s : subs) fill(saturate(x + s.x), saturate(y + s.y), s.w, s.h, s.v);
    } else {
      return std::unexpected("unsupported RFB encoding " + std::to_string(encoding));
    }
  }
  // Reached only after every rectangle has been applied; any failure returns before the generation
  // moves.
  ++frame.generation;
  return count;
}

// Whether the client's framebuffer holds exactly the reference's pixels.
inline bool same_pixels(const RfbFramebuffer& framebuffer, const ReferenceFrame& reference) {
  // Checks the dimensions first. Then the client's buffer must hold exactly four bytes per
  // reference pixel and match byte for byte, which happens only where the host stores the packed
  // rgba_of values in R, G, B, A byte order.
  if (framebuffer.width() != reference.width || framebuffer.height() != reference.height) return false;
  const auto pixels = framebuffer.pixels();
  return pixels.size() == reference.rgba.size() * 4 &&
         std::memcmp(pixels.data(), reference.rgba.data(), pixels.size()) == 0;
}

}  // namespace remote::rfb::testing
