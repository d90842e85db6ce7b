#pragma once
// Wide decoding of UTF-8 text for the parser's ground state: 32 bytes at a time where the
// processor has the vector instructions for it, and nothing at all where it has not. The
// parser decodes whatever this leaves, one character at a time, so the two always agree on
// where text ends and what it holds. Internal to the vt library.

#include <cstddef>
#include <cstdint>

namespace remote::vt::utf8 {

// Least room `decode_text` needs in `out` to decode anything.
inline constexpr std::size_t kMinimumRoom = 32;
// Least input `decode_text` needs to decode anything.
inline constexpr std::ptrdiff_t kMinimumInput = 40;

// Decodes text from `p`, which starts a character, into `out`, one element a character:
// whole blocks of well-formed characters that are neither controls (C0, and C1 written as
// UTF-8) nor cut off before `end`. Stops before the first block holding anything else, or when
// `room` runs short, and returns where it stopped, on the first byte of a character; `*count`
// says how many characters it wrote. Returns `p` and writes nothing where there is no vector
// unit to do it with.
const std::uint8_t* decode_text(const std::uint8_t* p, const std::uint8_t* end, char32_t* out,
                                std::size_t room, std::size_t* count);

// Whether decode_text can do anything on this processor.
bool wide_decoding_available();

}  // namespace remote::vt::utf8
