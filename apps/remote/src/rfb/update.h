#pragma once
// The client's setup messages, update requests, and applying a FramebufferUpdate (Raw,
// CopyRect and RRE) to the framebuffer, with every limit checked before the data it
// announces is read.

#include <array>
#include <cstdint>
#include <expected>

#include "rfb/error.h"
#include "rfb/framebuffer.h"
#include "rfb/handshake.h"
#include "rfb/stream.h"

namespace remote::rfb {

inline constexpr std::uint32_t kMaxUpdateRectangles = 4096;
inline constexpr std::uint64_t kMaxRawRectangleBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxPixelWork = std::uint64_t{1} << 24;
inline constexpr std::uint32_t kMaxRreSubrectangles = 1'000'000;

inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingCopyRect = 1;
inline constexpr std::int32_t kEncodingRre = 2;

// RFB SetPixelFormat (20 bytes).
std::array<std::uint8_t, 20> set_pixel_format_message(const RfbPixelFormat& format);
// RFB SetEncodings (16 bytes): Raw, CopyRect, RRE.
std::array<std::uint8_t, 16> set_encodings_message();
// RFB FramebufferUpdateRequest (10 bytes) for the whole framebuffer.
std::array<std::uint8_t, 10> update_request_message(bool incremental, std::uint16_t width, std::uint16_t height);

// Reads the rest of a FramebufferUpdate (the stream is just past its message-type byte),
// draws it into `framebuffer`, advances the generation and returns the rectangle count.
// On failure the framebuffer may be partly drawn and must not be shown.
[[nodiscard]] std::expected<std::uint16_t, RfbError> apply_framebuffer_update(RfbStream& stream,
                                                                              RfbFramebuffer& framebuffer,
                                                                              const RfbPixelFormat& format);

}  // namespace remote::rfb
