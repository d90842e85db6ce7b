#pragma once
// RFB sends every multi-byte field big-endian.

#include <cstdint>

namespace remote::rfb {

inline void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace remote::rfb
