#pragma once
// Writes into the two planes of a row (characters and styles) that printing and erasing
// repeat for every cell, so they are done a vector at a time. Internal to the vt library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vt/cell.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace remote::vt::ops {

// ASCII bytes widened to characters. As with the copy below, the last vector may overlap
// the one before it.
inline void store_chars(char32_t* out, const char* text, std::size_t count) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto widen4 = [&](std::size_t at) {
    std::int32_t four;
    std::memcpy(&four, text + at, 4);
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), wide);
  };
  if (count >= 4) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      const __m128i low = _mm_unpacklo_epi8(bytes, zero);
      const __m128i high = _mm_unpackhi_epi8(bytes, zero);
      auto* target = reinterpret_cast<__m128i*>(out + i);
      _mm_storeu_si128(target, _mm_unpacklo_epi16(low, zero));
      _mm_storeu_si128(target + 1, _mm_unpackhi_epi16(low, zero));
      _mm_storeu_si128(target + 2, _mm_unpacklo_epi16(high, zero));
      _mm_storeu_si128(target + 3, _mm_unpackhi_epi16(high, zero));
    }
    for (; i + 4 < count; i += 4) widen4(i);
    widen4(count - 4);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(text[i]);
}

inline void store_chars(char32_t* out, const char32_t* text, std::size_t count) {
  // Runs between escape sequences are short: a call to memcpy would cost more. The last
  // vector may overlap the one before it, which spares a loop over the remainder.
#if defined(__SSE2__)
  if (count >= 4) {
    for (std::size_t i = 0; i + 4 < count; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 4),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + count - 4)));
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) out[i] = text[i];
}

// Characters and their style in one pass, for rows of mixed styles: one loop instead of
// two keeps to one hard-to-predict loop exit for text of any length.
template <class Char>
inline void store_cells(char32_t* chars, CellStyle* styles, const Char* text, std::size_t count, CellStyle style) {
#if defined(__SSE2__)
  if (count >= 4) {
    const __m128i pair = _mm_set1_epi64x(static_cast<long long>(style.bits()));
    const __m128i zero = _mm_setzero_si128();
    auto four = [&](std::size_t at) {
      __m128i wide;
      if constexpr (sizeof(Char) == 1) {
        std::int32_t bytes;
        std::memcpy(&bytes, text + at, 4);
        wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
      } else {
        wide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + at), wide);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(styles + at), pair);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(styles + at + 2), pair);
    };
    for (std::size_t i = 0; i + 4 < count; i += 4) four(i);
    four(count - 4);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    chars[i] = static_cast<std::make_unsigned_t<Char>>(text[i]);
    styles[i] = style;
  }
}

inline void fill_styles(CellStyle* out, CellStyle style, std::size_t count) {
#if defined(__SSE2__)
  if (count >= 2) {
    const __m128i pair = _mm_set1_epi64x(static_cast<long long>(style.bits()));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pair);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2), pair);
    }
    if (i + 2 <= count) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pair);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 2), pair);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) out[i] = style;
}

// Spaces in `style`.
inline void fill_blank(char32_t* chars, CellStyle* styles, std::size_t count, CellStyle style) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i spaces = _mm_set1_epi32(' ');
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i), spaces);
#endif
  for (; i < count; ++i) chars[i] = U' ';
  fill_styles(styles, style, count);
}

}  // namespace remote::vt::ops
