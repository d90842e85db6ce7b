#pragma once
// H.264 byte streams in Annex B form (start-code delimited NAL units): finding access units in a
// file and telling key frames apart. Pure functions over bytes; any input is safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::callstream {

// One NAL unit inside a byte stream: its bytes without the start code.
struct NalUnit {
  std::span<const std::uint8_t> bytes;
  std::uint8_t type() const { return bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0] & 0x1f); }
};

// The NAL units of `stream`, in order. Bytes before the first start code are skipped.
std::vector<NalUnit> nal_units(std::span<const std::uint8_t> stream);

// Whether the access unit holds an IDR slice, from which a decoder can start afresh.
bool is_key_frame(std::span<const std::uint8_t> access_unit);

// Cuts a byte stream into access units (each with its start codes), at an access unit
// delimiter, at parameter sets or SEI that follow a picture, and at a slice that starts a new
// picture (first_mb_in_slice = 0). Spans point into `stream`.
std::vector<std::span<const std::uint8_t>> split_access_units(std::span<const std::uint8_t> stream);

}  // namespace kivo::callstream
