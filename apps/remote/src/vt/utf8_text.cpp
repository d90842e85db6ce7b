// Text that mixes scripts defeats a decoder that takes one character at a time: every change
// between one-, two-, three- and four-byte characters is a branch the processor guesses
// wrong. Here every byte of a block is decoded as if a character started there, all at once,
// and the lanes where characters do start are packed together; what is not plain
// well-formed text is left for the parser's own decoder.

#include "vt/utf8_text.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace remote::vt::utf8 {

namespace {

const std::uint8_t* decode_nothing(const std::uint8_t* p, const std::uint8_t*, char32_t*, std::size_t,
                                   std::size_t* count) {
  *count = 0;
  return p;
}

#if defined(__x86_64__)

// For each set of eight lanes (a bit a lane), the indices of the set lanes in order, a byte
// each, so a permutation packs them to the front.
constexpr std::array<std::uint64_t, 256> make_pack_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned lanes = 0; lanes < 256; ++lanes) {
    std::uint64_t entry = 0;
    unsigned at = 0;
    for (std::uint64_t lane = 0; lane < 8; ++lane) {
      if ((lanes & (1u << lane)) != 0) entry |= lane << (8 * at++);
    }
    table[lanes] = entry;
  }
  return table;
}

alignas(64) constexpr std::array<std::uint64_t, 256> kPack = make_pack_table();

// Per lead byte's high four bits, as bytes a shuffle looks up: how far the four bytes' bits
// shift down for the sequence's length, and which of the lead byte's bits are the
// character's. Continuation bytes as leads give garbage, and are never taken.
alignas(32) constexpr std::uint8_t kShiftFor[32] = {18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0,
                                                    18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0};
alignas(32) constexpr std::uint8_t kLeadBitsFor[32] = {
    0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0x1F, 0x1F, 0x0F, 0x07,
    0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0x1F, 0x1F, 0x0F, 0x07};

[[gnu::target("avx2")]] inline __m256i load_table(const std::uint8_t* table) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
}

[[gnu::target("avx2")]] inline __m256i bytes(int value) { return _mm256_set1_epi8(static_cast<char>(value)); }

[[gnu::target("avx2")]] inline std::uint32_t mask_of(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// `v` moved up by `n` bytes across the whole register, zeros shifted in.
template <int n>
[[gnu::target("avx2")]] inline __m256i bytes_up(__m256i v) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - n);
}

// Unsigned comparisons of bytes: lanes where v < limit, and where v > limit.
[[gnu::target("avx2")]] inline __m256i below(__m256i v, int limit) {
  return _mm256_cmpgt_epi8(bytes(limit - 0x80), _mm256_xor_si256(v, bytes(0x80)));
}
[[gnu::target("avx2")]] inline __m256i above(__m256i v, int limit) {
  return _mm256_cmpgt_epi8(_mm256_xor_si256(v, bytes(0x80)), bytes(limit - 0x80));
}

// Lanes holding `lead` in `v` whose next byte is in `second`.
[[gnu::target("avx2")]] inline __m256i lead_then(__m256i v, int lead, __m256i second) {
  return _mm256_and_si256(_mm256_cmpeq_epi8(v, bytes(lead)), second);
}

// Lane i of `x` holds bytes i to i+3 of the block, the first highest: the character a
// well-formed sequence starting with the first of them is.
[[gnu::target("avx2")]] inline __m256i decode_lanes(__m256i x) {
  // The lead's high four bits in each lane's low byte, and indices that read as zero (high bit
  // set) in the others, so one shuffle looks up a whole lane.
  const __m256i kind = _mm256_or_si256(_mm256_srli_epi32(x, 28), _mm256_set1_epi32(static_cast<int>(0x80808000u)));
  const __m256i shift = _mm256_shuffle_epi8(load_table(kShiftFor), kind);
  const __m256i lead_bits = _mm256_shuffle_epi8(load_table(kLeadBitsFor), kind);
  // All four bytes' bits side by side as if the sequence were four bytes long, then shifted
  // down by six for each byte it is shorter.
  const __m256i joined = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(x, 24), lead_bits), 18),
                      _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0x3F000))),
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0)),
                      _mm256_and_si256(x, _mm256_set1_epi32(0x3F))));
  return _mm256_srlv_epi32(joined, shift);
}

// The characters of eight lanes whose bit is set in `lanes`, packed to the front of `out`;
// eight are written whatever the count.
[[gnu::target("avx2")]] inline std::size_t pack(__m256i values, unsigned lanes, char32_t* out) {
  const __m256i order =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack[lanes])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(values, order));
  return static_cast<std::size_t>(__builtin_popcount(lanes));
}

[[gnu::target("avx2,popcnt,bmi")]] const std::uint8_t* decode_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                                         char32_t* out, std::size_t room,
                                                                         std::size_t* count) {
  // Lane i of a 128-bit half: bytes i+3, i+2, i+1, i, so the dword reads the first byte highest.
  const __m256i spread = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3,  //
                                          7, 6, 5, 4, 8, 7, 6, 5, 9, 8, 7, 6, 10, 9, 8, 7);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t n = 0;
  while (end - p >= kMinimumInput && room - n >= kMinimumRoom) {
    const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));       // bytes 0–31
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));  // bytes 1–32

    // Bit i for byte i. Characters start at every byte that is not a continuation
    // (0x80–0xBF, as signed bytes the ones below -64); C0 controls are the bytes below 0x20.
    const std::uint64_t starts = mask_of(_mm256_cmpgt_epi8(head, bytes(-65))) |
                                 (std::uint64_t{mask_of(_mm256_cmpgt_epi8(after, bytes(-65)))} << 1);
    const std::uint64_t controls = mask_of(below(head, 0x20)) | (std::uint64_t{mask_of(below(after, 0x20))} << 1);
    if ((starts & 1) == 0 || (controls & 1) != 0) break;

    // The block is the characters wholly before the last start at or before byte 32 and the
    // first control; that start begins the next block.
    const unsigned limit = controls != 0 ? std::min(32u, static_cast<unsigned>(__builtin_ctzll(controls))) : 32u;
    const std::uint64_t block_ends = starts & ((std::uint64_t{2} << limit) - 1) & ~std::uint64_t{1};
    if (block_ends == 0) break;
    const unsigned length = 63u - static_cast<unsigned>(__builtin_clzll(block_ends));
    const std::uint32_t inside = static_cast<std::uint32_t>((std::uint64_t{1} << length) - 1);

    // Byte i must be a continuation exactly when one of the three before it asks for one:
    // a two-, three- or four-byte lead one, two or three places back.
    const __m256i asks = _mm256_or_si256(
        _mm256_subs_epu8(head, bytes(0xBF)),
        _mm256_or_si256(_mm256_subs_epu8(bytes_up<1>(head), bytes(0xDF)), _mm256_subs_epu8(bytes_up<2>(head), bytes(0xEF))));
    const __m256i continuation = _mm256_cmpgt_epi8(bytes(-64), after);
    // Bit i-1 for byte i: set where the two agree, which is wrong.
    std::uint32_t wrong = ~mask_of(_mm256_xor_si256(_mm256_cmpeq_epi8(asks, zero), continuation));
    // What the structure lets through: C1 controls (C2 80–9F), overlong forms (C0, C1; E0
    // 80–9F; F0 80–8F), surrogates (ED A0–BF), beyond U+10FFFF (F4 90–BF), and bytes that
    // never occur (F5–FF). Bit i for a lead at byte i, with the byte after it where that
    // decides.
    const __m256i low_second = below(after, 0xA0);
    const __m256i forbidden = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(lead_then(head, 0xC2, low_second), lead_then(head, 0xE0, low_second)),
                        _mm256_or_si256(lead_then(head, 0xED, above(after, 0x9F)), lead_then(head, 0xF0, below(after, 0x90)))),
        _mm256_or_si256(_mm256_or_si256(lead_then(head, 0xF4, above(after, 0x8F)), above(head, 0xF4)),
                        _mm256_cmpeq_epi8(_mm256_and_si256(head, bytes(0xFE)), bytes(0xC0))));
    wrong |= mask_of(forbidden);
    if ((wrong & inside) != 0) break;

    const std::uint32_t taken = static_cast<std::uint32_t>(starts) & inside;
#pragma GCC unroll 4
    for (int group = 0; group < 4; ++group) {
      const __m256i lanes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * group)));
      n += pack(decode_lanes(_mm256_shuffle_epi8(lanes, spread)), (taken >> (8 * group)) & 0xFF, out + n);
    }
    p += length;
  }
  *count = n;
  return p;
}

#endif

using Decoder = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*, char32_t*, std::size_t,
                                       std::size_t*);

Decoder choose_decoder() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi")) {
    return decode_avx2;
  }
#endif
  return decode_nothing;
}

// Chosen on first use rather than at start-up, so no other static initialiser can find it unset.
Decoder decoder() {
  static const Decoder chosen = choose_decoder();
  return chosen;
}

}  // namespace

const std::uint8_t* decode_text(const std::uint8_t* p, const std::uint8_t* end, char32_t* out, std::size_t room,
                                std::size_t* count) {
  return decoder()(p, end, out, room, count);
}

bool wide_decoding_available() { return decoder() != decode_nothing; }

}  // namespace remote::vt::utf8
