/*
 * Decodes one FramebufferUpdate into the framebuffer's RGBA pixels, and builds the client's
 * fixed-size setup and request messages. apply_framebuffer_update checks the generation, rectangle
 * count and pixel size, then one Painter reads each rectangle header and dispatches to raw,
 * copy_rect or rre. Rectangles are clipped to the framebuffer, but all of their wire bytes are
 * still consumed, so the stream stays aligned with the next rectangle.
 */
#include "rfb/update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "rfb/byte_order.h"
#include "rfb/pixels.h"

namespace remote::rfb {
namespace {

// Client-to-server message type bytes, each written as byte 0 of its message below.
constexpr std::uint8_t kSetPixelFormat = 0;
constexpr std::uint8_t kSetEncodings = 2;
constexpr std::uint8_t kUpdateRequest = 3;

std::unexpected<RfbError> invalid(std::string text) { return std::unexpected(RfbError::invalid_data(std::move(text))); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// How many of `length` cells starting at `origin` land inside `limit`. Placement adds
// offsets with saturation at 65535, which is never inside (limit ≤ 65535), so the visible
// cells are always a prefix.
std::size_t visible(std::uint16_t origin, std::uint16_t length, std::uint16_t limit) {
  // Example: origin 1910, length 20, limit 1920 gives min(20, 10) = 10 visible cells; origin 1920
  // gives 0.
  return origin < limit ? std::min<std::size_t>(length, limit - origin) : 0;
}

std::uint16_t saturating_add(std::uint16_t a, std::uint16_t b) {
  // Widened to 32 bits so the sum cannot wrap: 65000 + 1000 gives 65535, which visible() treats as
  // off-screen.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}

struct Rect {
  std::uint16_t x, y, w, h;
};

struct SubRect {
  std::uint32_t rgba;
  std::uint16_t x, y, w, h;
};
static_assert(sizeof(SubRect) == 12);

// One update being drawn into the framebuffer's private pixels.
class Painter {
 public:
  // The pixel pointer is taken once; every rectangle of the update draws through it at four bytes
  // per pixel, with rows width_ pixels apart.
  Painter(RfbStream& stream, RfbFramebuffer& framebuffer, const RfbPixelFormat& format)
      : stream_(stream),
        decoder_(format),
        width_(framebuffer.width()),
        height_(framebuffer.height()),
        pixels_(framebuffer.writable_pixels().data()) {}

  std::expected<void, RfbError> rectangle() {
    std::uint8_t header[12];
    if (auto ok = stream_.read_exact(header); !ok) return ok;
    // The header holds x, y, w and h as big-endian 16-bit values, then the encoding as a signed
    // 32-bit value; any other encoding fails the whole update.
    const Rect r{be16(header), be16(header + 2), be16(header + 4), be16(header + 6)};
    const auto encoding = static_cast<std::int32_t>((std::uint32_t{header[8]} << 24) |
                                                    (std::uint32_t{header[9]} << 16) |
                                                    (std::uint32_t{header[10]} << 8) | header[11]);
    switch (encoding) {
      case kEncodingRaw: return raw(r);
      case kEncodingCopyRect: return copy_rect(r);
      case kEncodingRre: return rre(r);
      default: return invalid(fmt::format("unsupported RFB encoding {}", encoding));
    }
  }

 private:
  std::uint8_t* at(std::size_t x, std::size_t y) { return pixels_ + (y * width_ + x) * 4; }

  std::expected<void, RfbError> raw(const Rect& r) {
    const unsigned bpp = decoder_.bytes_per_pixel();
    // This is the wire size in the server's bytes per pixel, checked before any of it is read. It
    // is computed in 64 bits, so 65535 × 65535 × 4 cannot overflow.
    const std::uint64_t size = std::uint64_t{r.w} * r.h * bpp;
    if (size > kMaxRawRectangleBytes) return invalid("RFB raw rectangle is too large");
    const std::size_t cols = visible(r.x, r.w, width_);
    // rows stays 0 when no column is visible, so nothing is drawn and the final skip consumes the
    // whole rectangle.
    const std::size_t rows = cols == 0 ? 0 : visible(r.y, r.h, height_);
    const std::size_t row_bytes = std::size_t{r.w} * bpp;
    // Only a rectangle spanning the full width has its rows back to back in memory; then cols
    // equals width_, and rows × cols pixels are converted.
    if (rows > 0 && decoder_.bgrx() && r.x == 0 && r.w == width_) {
      // Whole framebuffer rows are contiguous: one read, one conversion in place.
      std::uint8_t* first = at(0, r.y);
      if (auto ok = stream_.read_exact(std::span(first, rows * row_bytes)); !ok) return ok;
      bgrx_to_rgba(first, first, rows * cols);
    } else {
      for (std::size_t row = 0; row < rows; ++row) {
        std::uint8_t* dst = at(r.x, r.y + row);
        if (decoder_.bgrx()) {
          if (auto ok = stream_.read_exact(std::span(dst, cols * 4)); !ok) return ok;
          bgrx_to_rgba(dst, dst, cols);
        } else {
          scratch_.resize(cols * bpp);
          if (auto ok = stream_.read_exact(scratch_); !ok) return ok;
          decoder_.decode_row(scratch_.data(), dst, cols);
        }
        // Drops the wire bytes of columns past the right edge. Example: width 1920, x 1900, w 40
        // and 4 bytes per pixel give cols 20, so 80 bytes are skipped per row.
        if (auto ok = stream_.skip(row_bytes - cols * bpp); !ok) return ok;
      }
    }
    // Drops the rows below the bottom edge, leaving the stream at the next rectangle header.
    return stream_.skip((r.h - rows) * std::uint64_t{row_bytes});
  }

  // The result is as if every source pixel were read before any is written: rows are
  // copied in the order that reads each source row before it is overwritten.
  std::expected<void, RfbError> copy_rect(const Rect& r) {
    std::uint8_t source[4];
    if (auto ok = stream_.read_exact(source); !ok) return ok;
    const std::uint16_t sx = be16(source);
    const std::uint16_t sy = be16(source + 2);
    if (std::uint64_t{r.w} * r.h > kMaxPixelWork) return invalid("RFB copy rectangle is too large");
    const std::size_t cols = visible(r.x, r.w, width_);
    const std::size_t rows = cols == 0 ? 0 : visible(r.y, r.h, height_);
    // Source pixels outside the framebuffer read as transparent black.
    const std::size_t source_cols = std::min(cols, visible(sx, r.w, width_));
    const std::size_t source_rows = visible(sy, r.h, height_);
    // When the destination lies below the source, rows are copied bottom to top. With sy 5 and r.y
    // 10, source row 10 is read for destination row 15 before destination row 10 overwrites it;
    // memmove covers overlap within a row.
    const bool bottom_up = r.y > sy;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t row = bottom_up ? rows - 1 - i : i;
      std::uint8_t* dst = at(r.x, r.y + row);
      std::size_t copied = 0;
      if (row < source_rows) {
        copied = source_cols;
        std::memmove(dst, at(sx, sy + row), copied * 4);
      }
      // Clears the visible columns the source could not supply, and clears whole rows that lie
      // past the source's bottom edge.
      std::memset(dst + copied * 4, 0, (cols - copied) * 4);
    }
    return {};
  }

  void fill(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgba) {
    const std::size_t cols = visible(x, w, width_);
    const std::size_t rows = cols == 0 ? 0 : visible(y, h, height_);
    if (rows == 0) return;
    // One row pixel by pixel, the others copied from it.
    std::uint8_t* first = at(x, y);
    for (std::size_t c = 0; c < cols; ++c) std::memcpy(first + c * 4, &rgba, 4);
    for (std::size_t row = 1; row < rows; ++row) std::memcpy(at(x, y + row), first, cols * 4);
  }

  std::expected<void, RfbError> rre(const Rect& r) {
    auto count = stream_.read_u32();
    if (!count) return std::unexpected(count.error());
    if (*count > kMaxRreSubrectangles) return invalid("RFB RRE update has too many subrectangles");
    if (std::uint64_t{r.w} * r.h > kMaxPixelWork) {
      return invalid("RRE background rectangle exceeds the pixel work limit");
    }
    const unsigned bpp = decoder_.bytes_per_pixel();
    std::uint8_t background[4];
    // Reads at most four bytes, because apply_framebuffer_update rejects wider pixels; a pixel
    // plus the four 16-bit fields also fits record's 12 bytes.
    if (auto ok = stream_.read_exact(std::span(background, bpp)); !ok) return ok;
    const std::uint32_t background_rgba = decoder_.decode(background);

    // Every subrectangle is read and checked before anything is drawn, each as it
    // arrives (reads are buffered), so a bad one fails before more are waited for. The
    // list grows with what arrived, not with what the count announced.
    subrects_.clear();
    std::uint64_t total = 0;
    std::uint8_t record[12];
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (auto ok = stream_.read_exact(std::span(record, bpp + 8)); !ok) return ok;
      const std::uint8_t* p = record + bpp;
      const SubRect s{decoder_.decode(record), be16(p), be16(p + 2), be16(p + 4), be16(p + 6)};
      const std::uint64_t area = std::uint64_t{s.w} * s.h;
      if (area > kMaxPixelWork) return invalid("RRE subrectangle exceeds the pixel work limit");
      total += area;
      // The running total bounds the fill work of all subrectangles together: 1000 subrectangles
      // of 20000 pixels each reach 20,000,000, which is above the 16,777,216 limit.
      if (total > kMaxPixelWork) return invalid("RRE subrectangles exceed the pixel work limit");
      subrects_.push_back(s);
    }

    // The background covers the whole rectangle first; subrectangles then paint over it in arrival
    // order, so a later one wins where they overlap.
    fill(r.x, r.y, r.w, r.h, background_rgba);
    for (const SubRect& s : subrects_) {
      // Subrectangle positions are relative to the rectangle. The saturating sum keeps one pushed
      // past 65535 off-screen instead of wrapping it to a small coordinate.
      fill(saturating_add(r.x, s.x), saturating_add(r.y, s.y), s.w, s.h, s.rgba);
    }
    return {};
  }

  RfbStream& stream_;
  PixelDecoder decoder_;
  std::uint16_t width_;
  std::uint16_t height_;
  std::uint8_t* pixels_;
  std::vector<std::uint8_t> scratch_;
  std::vector<SubRect> subrects_;
};

}  // namespace

std::array<std::uint8_t, 20> set_pixel_format_message(const RfbPixelFormat& format) {
  // Byte 0 is the type and bytes 1 to 3 are zero padding from the brace initialiser; the encoded
  // format follows.
  std::array<std::uint8_t, 20> message{kSetPixelFormat};
  const auto wire = format.encode();
  std::ranges::copy(wire, message.begin() + 4);
  return message;
}

std::array<std::uint8_t, 16> set_encodings_message() {
  // The type, one padding byte and a big-endian count of 3, then each encoding as a big-endian
  // 32-bit value whose upper three bytes are zero.
  return {kSetEncodings, 0, 0, 3, 0, 0, 0, kEncodingRaw, 0, 0, 0, kEncodingCopyRect, 0, 0, 0, kEncodingRre};
}

std::array<std::uint8_t, 10> update_request_message(bool incremental, std::uint16_t width, std::uint16_t height) {
  std::array<std::uint8_t, 10> message{kUpdateRequest, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put_u16(message.data() + 6, width);
  put_u16(message.data() + 8, height);
  return message;
}

std::expected<std::uint16_t, RfbError> apply_framebuffer_update(RfbStream& stream, RfbFramebuffer& framebuffer,
                                                                const RfbPixelFormat& format) {
  // Checked before anything is read, so the increment below cannot wrap; the update is left
  // unread.
  if (framebuffer.generation() == std::numeric_limits<std::uint64_t>::max()) {
    return invalid("RFB framebuffer generation exhausted");
  }
  std::uint8_t header[3];
  if (auto ok = stream.read_exact(header); !ok) return std::unexpected(ok.error());
  const std::uint16_t count = be16(header + 1);
  if (count > kMaxUpdateRectangles) return invalid("RFB update has too many rectangles");
  const unsigned bpp = bytes_per_pixel(format);
  if (bpp < 1 || bpp > 4) return invalid("invalid RFB pixel format");

  Painter painter(stream, framebuffer, format);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (auto ok = painter.rectangle(); !ok) return std::unexpected(ok.error());
  }
  // Reached only when every rectangle succeeded, so a failed update leaves the generation as it
  // was.
  framebuffer.set_generation(framebuffer.generation() + 1);
  return count;
}

}  // namespace remote::rfb
