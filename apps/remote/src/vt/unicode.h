#pragma once
// How many cells a character takes and how a combining mark joins the character before it,
// as the programs on the other end of a session reckon them. Internal to the vt library.

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "vt/unicode_tables.h"

namespace remote::vt::unicode {

// 0 for combining marks and other characters of no width, 2 for wide (East Asian wide and
// full-width, most emoji), 1 for the rest. Without a branch: text that mixes scripts would
// mispredict one on every change of width.
[[gnu::always_inline]] inline unsigned width(char32_t ch) {
  const char32_t in_range = std::min<char32_t>(ch, 0x10FFFF);
  return kWidths[kWidthIndex[in_range / kWidthBlock]][in_range % kWidthBlock];
}

// What `base` followed by `mark` composes into, or 0 when the two do not compose.
inline char32_t compose(char32_t base, char32_t mark) {
  const Composition* first = std::begin(kCompositions);
  const Composition* last = std::end(kCompositions);
  const Composition* found = std::lower_bound(first, last, Composition{base, mark, 0}, [](const Composition& a, const Composition& b) {
    return a.base != b.base ? a.base < b.base : a.mark < b.mark;
  });
  return found != last && found->base == base && found->mark == mark ? found->composed : 0;
}

}  // namespace remote::vt::unicode
