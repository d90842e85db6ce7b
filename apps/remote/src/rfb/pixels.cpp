/*
 * Converts server pixel values to RGBA bytes. A PixelDecoder built from a pixel format takes the
 * bgrx_to_rgba route when is_bgrx matches. Otherwise it assembles each value by the format's byte
 * order and scales every channel to 0–255. Results are packed into a uint32 whose memory bytes
 * read R, G, B, 255.
 */
#include "rfb/pixels.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace remote::rfb {
namespace {

static_assert(std::endian::native == std::endian::little, "the RGBA packing assumes a little-endian machine");

// Rounds to the nearest 0–255 level. With max 31, c = 16 gives (4080 + 15) / 31 = 132. A zero max
// or a shift of 32 or more yields 0, which avoids a division by zero and an out-of-range shift.
std::uint8_t component(std::uint32_t value, std::uint16_t max, std::uint8_t shift) {
  if (max == 0 || shift >= 32) return 0;
  const std::uint64_t c = (value >> shift) & max;
  return static_cast<std::uint8_t>((c * 255 + max / 2) / max);
}

}  // namespace

bool is_bgrx(const RfbPixelFormat& f) {
  return bytes_per_pixel(f) == 4 && !f.big_endian && f.red_max == 255 && f.green_max == 255 && f.blue_max == 255 &&
         f.red_shift == 16 && f.green_shift == 8 && f.blue_shift == 0;
}

namespace {

std::uint32_t bgrx_pixel_to_rgba(std::uint32_t v) {
  // For memory bytes 33 22 11 00 (B, G, R, unused), v is 0x00112233, which becomes 0xFF332211,
  // stored as the bytes 11 22 33 FF.
  return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) | 0xFF000000u;
}

}  // namespace

// The hot loop of every update: four pixels per 128-bit register (SSE2 is part of every
// x86-64), the same lane operations one pixel at a time elsewhere and for the tail.
void bgrx_to_rgba(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i red_blue = _mm_set1_epi32(0x00FF00FF);
  const __m128i green = _mm_set1_epi32(0x0000FF00);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  // Each block is loaded before it is stored, which keeps in-place conversion correct. The scalar
  // loop below takes the 0–3 pixels left over.
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * 4));
    // Blue and red trade places: (v >> 16 | v << 16) keeps both in the 0x00FF00FF lanes.
    const __m128i swapped = _mm_and_si128(_mm_or_si128(_mm_srli_epi32(v, 16), _mm_slli_epi32(v, 16)), red_blue);
    const __m128i out = _mm_or_si128(_mm_or_si128(swapped, _mm_and_si128(v, green)), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * 4), out);
  }
#endif
  for (; i < count; ++i) {
    std::uint32_t v;
    std::memcpy(&v, from + i * 4, 4);
    v = bgrx_pixel_to_rgba(v);
    std::memcpy(to + i * 4, &v, 4);
  }
}

PixelDecoder::PixelDecoder(const RfbPixelFormat& format)
    : format_(format), bytes_(rfb::bytes_per_pixel(format)), bgrx_(is_bgrx(format)) {}

std::uint32_t PixelDecoder::decode(const std::uint8_t* b) const {
  std::uint32_t v = 0;
  if (format_.big_endian) {
    // Bytes 12 34 give 0x1234 big-endian and 0x3412 little-endian.
    for (unsigned i = 0; i < bytes_; ++i) v = (v << 8) | b[i];
  } else {
    for (unsigned i = 0; i < bytes_; ++i) v |= std::uint32_t{b[i]} << (8 * i);
  }
  const std::uint32_t r = component(v, format_.red_max, format_.red_shift);
  const std::uint32_t g = component(v, format_.green_max, format_.green_shift);
  const std::uint32_t bl = component(v, format_.blue_max, format_.blue_shift);
  return r | (g << 8) | (bl << 16) | 0xFF000000u;
}

void PixelDecoder::decode_row(const std::uint8_t* from, std::uint8_t* to, std::size_t count) const {
  if (bgrx_) {
    bgrx_to_rgba(from, to, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t rgba = decode(from + i * bytes_);
    std::memcpy(to + i * 4, &rgba, 4);
  }
}

}  // namespace remote::rfb
