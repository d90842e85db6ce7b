#pragma once
// How the fuzzers read one input, shared with the unit tests that replay their seed
// corpora. Each returns the first broken rule, or "".
//
// Update input: byte 0 and 1 choose the framebuffer width and height (1 to 64), byte 2
// flags: bit 0 reads a server pixel format from the next 16 bytes (else the client's own),
// bits 1–2 start the generation that many steps below the largest value (0: at 0). The rest
// is a run of FramebufferUpdate bodies, applied until one fails or the bytes run out.
//
// Handshake input: byte 0 bit 0 gives a password (the next byte is its length, then the
// password), bit 1 asks for a missing one instead of sending the empty one; the rest is what
// the server sends.

#include <cstdint>
#include <span>
#include <string>

#include "rfb/handshake.h"
#include "rfb/stream.h"
#include "rfb/update.h"
#include "wire.h"

namespace remote::rfb::testing {

inline std::string run_update_fuzz_input(std::span<const std::uint8_t> data) {
  if (data.size() < 3) return {};
  const std::uint16_t width = static_cast<std::uint16_t>(1 + (data[0] & 63));
  const std::uint16_t height = static_cast<std::uint16_t>(1 + (data[1] & 63));
  const std::uint8_t flags = data[2];
  data = data.subspan(3);
  RfbPixelFormat format = kClientPixelFormat;
  if (flags & 1) {
    if (data.size() < RfbPixelFormat::kWireSize) return {};
    format = RfbPixelFormat::parse(data.first<RfbPixelFormat::kWireSize>());
    data = data.subspan(RfbPixelFormat::kWireSize);
  }
  RfbFramebuffer framebuffer = RfbFramebuffer::create(width, height);
  ReferenceFrame reference(width, height);
  if (const unsigned below = (flags >> 1) & 3; below != 0) {
    framebuffer.set_generation(UINT64_MAX - (below - 1));
    reference.generation = framebuffer.generation();
  }
  RfbStream stream = RfbStream::over_memory(data);
  ReferenceReader reader(data);
  for (int update = 0; update < 64; ++update) {
    if (stream.bytes_read() == data.size()) return {};
    // A reader's snapshot must never change, whatever the update does.
    const RfbFramebuffer snapshot = framebuffer;
    const std::vector<std::uint8_t> before(snapshot.pixels().begin(), snapshot.pixels().end());
    auto applied = apply_framebuffer_update(stream, framebuffer, format);
    auto expected = reference_apply(reference, reader, format);
    if (!std::equal(before.begin(), before.end(), snapshot.pixels().begin(), snapshot.pixels().end())) {
      return "an update changed a snapshot";
    }
    if (applied.has_value() != expected.has_value()) {
      return "outcome differs from the reference: " + (applied ? std::string("applied") : applied.error().text) +
             " vs " + (expected ? std::string("applied") : expected.error());
    }
    if (!applied) {
      if (applied.error().text != expected.error()) {
        return "failure text differs: \"" + applied.error().text + "\" vs \"" + expected.error() + "\"";
      }
      const bool end = applied.error().kind == RfbErrorKind::EndOfStream;
      if (!end && applied.error().kind != RfbErrorKind::InvalidData) return "unexpected failure kind";
      return {};
    }
    if (*applied != *expected) return "rectangle count differs";
    if (framebuffer.generation() != reference.generation) return "generation differs";
    if (stream.bytes_read() != reader.consumed()) return "consumed a different number of bytes";
    if (!same_pixels(framebuffer, reference)) return "pixels differ from the reference";
  }
  return {};
}

inline std::string run_handshake_fuzz_input(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::optional<std::string> password;
  const std::uint8_t flags = data[0];
  data = data.subspan(1);
  if (flags & 1) {
    if (data.empty()) return {};
    const std::size_t length = std::min<std::size_t>(data[0], data.size() - 1);
    password = std::string(reinterpret_cast<const char*>(data.data() + 1), length);
    data = data.subspan(1 + length);
  }
  RfbStream stream = RfbStream::over_memory(data);
  const bool ask = (flags & 2) != 0;
  auto server = negotiate(stream, password, ask);
  if (!server && server.error().kind == RfbErrorKind::PasswordNeeded && (password || !ask)) {
    return "asked for a password it had, or was not to ask for";
  }
  const auto& written = stream.written();
  if (stream.bytes_read() > data.size()) return "read past the input";
  if (written.size() >= 12) {
    const std::string answer(written.begin(), written.begin() + 12);
    if (answer != "RFB 003.003\n" && answer != "RFB 003.007\n" && answer != "RFB 003.008\n") {
      return "bad version answer";
    }
  }
  if (!server) {
    // Only a server's own reason may be empty.
    const bool servers_reason =
        server.error().kind == RfbErrorKind::PermissionDenied || server.error().kind == RfbErrorKind::PasswordRefused;
    if (server.error().text.empty() && !servers_reason) {
      return "a failure without text";
    }
    return {};
  }
  const std::uint64_t pixels = std::uint64_t{server->width} * server->height;
  if (pixels == 0 || pixels > kMaxFramebufferPixels) return "accepted a framebuffer outside the limit";
  if (server->name.size() > kMaxServerNameBytes * 3) return "server name longer than its limit allows";
  if (written.empty() || written.back() != 1) return "ClientInit is not the last byte written, or not 1";
  return {};
}

}  // namespace remote::rfb::testing
