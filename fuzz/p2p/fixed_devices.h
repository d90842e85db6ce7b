#pragma once
// Two devices that are the same on every run, for harnesses, their seeds and benchmarks: the
// viewer (1) and the sharer (2).

#include <array>
#include <cstdint>

#include "kivo/p2p/device_identity.h"

namespace kivo::p2p::fixed {

inline const DeviceIdentity& device(std::uint8_t which) {
  static const auto make = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return DeviceIdentity::from_seed(seed);
  };
  static const DeviceIdentity viewer = make(1), sharer = make(2);
  return which == 1 ? viewer : sharer;
}

}  // namespace kivo::p2p::fixed
