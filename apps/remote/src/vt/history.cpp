#include "vt/history.h"

#include <algorithm>
#include <cstring>

#include "vt/screen_ops.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace remote::vt {

namespace {

// A record: a 4-byte header (whether the row has one style, whether its text is ASCII),
// the text as bytes or as 32-bit characters, then the one style or every cell's style.
// Rows of one style are by far the most common; rows of many are stored as they are,
// which costs more room but no time to find their runs. A block holds any record of a
// row of up to 1024 cells several times over.
constexpr std::size_t kHeaderBytes = 4;
static_assert(kHeaderBytes + History::kMaxRowCells * (sizeof(char32_t) + sizeof(CellStyle)) <= History::kBlockBytes,
              "a block must hold the largest record");
// Blocks kept for reuse after the rows in them were dropped.
constexpr std::size_t kSpareBlocks = 2;

// Stores the characters as bytes; true when every one of them was ASCII (otherwise the
// bytes written are meaningless). The last vector may overlap the one before it.
bool pack_ascii(const char32_t* in, std::size_t count, std::uint8_t* out) {
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi32(~0x7F);
  const __m128i zero = _mm_setzero_si128();
  auto pack16 = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 4));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 8));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 12));
    const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, zero)) == 0xFFFF;
  };
  auto pack4 = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, zero), zero);
    const std::int32_t four = _mm_cvtsi128_si32(bytes);
    std::memcpy(out + at, &four, 4);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(a, high), zero)) == 0xFFFF;
  };
  if (count >= 16) {
    // Text that is not ASCII is usually so from its first characters: stop early.
    for (std::size_t i = 0; i + 16 < count; i += 16) {
      if (!pack16(i)) return false;
    }
    return pack16(count - 16);
  }
  if (count >= 4) {
    bool ascii = true;
    for (std::size_t i = 0; i + 4 < count; i += 4) ascii &= pack4(i);
    return pack4(count - 4) && ascii;
  }
#endif
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    seen |= in[i];
    out[i] = static_cast<std::uint8_t>(in[i]);
  }
  return seen < 0x80;
}

}  // namespace

void History::push(const char32_t* chars, const CellStyle* styles, std::size_t length, bool wrapped, bool uniform,
                   CellStyle uniform_style) {
  if (limit_ == 0) {
    ++dropped_;
    return;
  }
  length = std::min(length, kMaxRowCells);
  // A uniform row's styles may not be written out: its one style stands for them.
  if (uniform) {
    if (uniform_style.is_default()) {
      while (length > 0 && chars[length - 1] == U' ') --length;
    }
  } else {
    while (length > 0 && chars[length - 1] == U' ' && styles[length - 1].is_default()) --length;
  }
  if (count_ == limit_) drop_oldest();

  // Room for the worst case: every character wide, a style for every cell.
  Block& block = block_with_room(kHeaderBytes + length * (sizeof(char32_t) + sizeof(CellStyle)));
  std::uint8_t* out = block.bytes.get() + block.used;
  std::uint8_t* text = out + kHeaderBytes;
  const bool ascii = pack_ascii(chars, length, text);
  if (!ascii) std::memcpy(text, chars, length * sizeof(char32_t));
  std::uint8_t* style_bytes = text + length * (ascii ? 1 : sizeof(char32_t));
  const bool one_style = uniform || length == 0;
  if (one_style) {
    const std::uint64_t bits = uniform_style.bits();
    std::memcpy(style_bytes, &bits, sizeof bits);
  } else {
    std::memcpy(style_bytes, static_cast<const void*>(styles), length * sizeof(CellStyle));
  }
  out[0] = one_style ? 1 : 0;
  out[1] = ascii ? 1 : 0;
  out[2] = 0;
  out[3] = 0;
  const std::size_t style_size = one_style ? sizeof(CellStyle) : length * sizeof(CellStyle);

  Entry added;
  added.block = first_block_ + blocks_.size() - 1;
  added.offset = static_cast<std::uint32_t>(block.used);
  added.length = static_cast<std::uint16_t>(length);
  added.wrapped = wrapped;
  block.used = static_cast<std::size_t>(style_bytes + style_size - block.bytes.get());
  ++block.rows;

  if (count_ < entries_.size()) {
    entry(count_) = added;
  } else {
    // Still growing towards the limit: nothing was dropped yet, so the ring starts at 0.
    entries_.push_back(added);
  }
  ++count_;
}

void History::read(std::size_t index, char32_t* chars, CellStyle* styles, std::size_t columns) const {
  const Entry& row = entry(index);
  const std::uint8_t* in = record(row);
  const bool one_style = in[0] != 0;
  const bool ascii = in[1] != 0;
  const std::size_t shown = std::min<std::size_t>(row.length, columns);
  const std::uint8_t* text = in + kHeaderBytes;
  if (ascii) {
    ops::store_chars(chars, reinterpret_cast<const char*>(text), shown);
  } else {
    std::memcpy(chars, text, shown * sizeof(char32_t));
  }
  const std::uint8_t* style_bytes = text + std::size_t{row.length} * (ascii ? 1 : sizeof(char32_t));
  if (one_style) {
    std::uint64_t bits;
    std::memcpy(&bits, style_bytes, sizeof bits);
    std::fill(styles, styles + shown, CellStyle::from_bits(bits));
  } else {
    std::memcpy(static_cast<void*>(styles), style_bytes, shown * sizeof(CellStyle));
  }
  std::fill(chars + shown, chars + columns, U' ');
  std::fill(styles + shown, styles + columns, CellStyle());
}

void History::pop_newest() {
  if (count_ == 0) return;
  const Entry newest = entry(count_ - 1);
  --count_;
  // The newest record is always the last one written into the newest block.
  Block& newest_block = blocks_.back();
  newest_block.used = newest.offset;
  if (--newest_block.rows == 0) {
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(newest_block));
    blocks_.pop_back();
  }
  if (count_ == 0) head_ = 0;
}

void History::clear() {
  dropped_ += count_;
  count_ = 0;
  head_ = 0;
  entries_.clear();
  while (!blocks_.empty()) release_oldest_block();
}

// The oldest row is always in the oldest block: a block is given back with its last row.
void History::drop_oldest() {
  head_ = head_ + 1 == entries_.size() ? 0 : head_ + 1;
  --count_;
  ++dropped_;
  if (--blocks_.front().rows == 0) release_oldest_block();
  if (count_ == 0) head_ = 0;
}

void History::release_oldest_block() {
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
  blocks_.pop_front();
  ++first_block_;
}

History::Block& History::block_with_room(std::size_t bytes) {
  if (blocks_.empty() || blocks_.back().used + bytes > History::kBlockBytes) {
    Block block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.used = 0;
    block.rows = 0;
    blocks_.push_back(std::move(block));
  }
  return blocks_.back();
}

}  // namespace remote::vt
