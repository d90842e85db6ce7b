#pragma once
// The first phase of an RFB session (versions 3.3, 3.7 and 3.8): connect, version exchange,
// security negotiation with None or VNC Authentication, ClientInit and ServerInit.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo/secrets/secret_text.h"
#include "rfb/error.h"
#include "rfb/stream.h"

namespace remote::rfb {

// RFB PIXEL_FORMAT (16 bytes on the wire).
struct RfbPixelFormat {
  std::uint8_t bits_per_pixel = 0;
  std::uint8_t depth = 0;
  bool big_endian = false;
  bool true_colour = false;
  std::uint16_t red_max = 0;
  std::uint16_t green_max = 0;
  std::uint16_t blue_max = 0;
  std::uint8_t red_shift = 0;
  std::uint8_t green_shift = 0;
  std::uint8_t blue_shift = 0;

  static constexpr std::size_t kWireSize = 16;
  static RfbPixelFormat parse(std::span<const std::uint8_t, kWireSize> wire);
  std::array<std::uint8_t, kWireSize> encode() const;
  friend bool operator==(const RfbPixelFormat&, const RfbPixelFormat&) = default;
};

// The format this client imposes on every server: 32-bit little-endian values with 8-bit
// red, green and blue at shifts 16, 8 and 0, so pixels arrive as the bytes B, G, R, unused.
inline constexpr RfbPixelFormat kClientPixelFormat{32, 24, false, true, 255, 255, 255, 16, 8, 0};

struct RfbServerInit {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  RfbPixelFormat pixel_format;
  std::string name;  // read, but not used
};

struct RfbVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  friend bool operator==(const RfbVersion&, const RfbVersion&) = default;
};

inline constexpr std::size_t kMaxServerNameBytes = 16384;
inline constexpr std::uint64_t kMaxFramebufferPixels = std::uint64_t{1} << 24;
// Reason strings longer than this are cut: the rest is read and dropped.
inline constexpr std::size_t kMaxReasonBytes = 64 * 1024;

// The server's 12-byte ProtocolVersion, or nullopt when it is not one.
std::optional<RfbVersion> parse_protocol_version(std::span<const std::uint8_t> bytes);
// The minor version (3, 7 or 8) the client answers a server version with.
std::uint8_t choose_minor_version(RfbVersion server);
// The 16-byte VNC Authentication response to `challenge` for `password` (nullopt: none).
std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::optional<std::string_view> password);
// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string decode_lossy_utf8(std::span<const std::uint8_t> bytes);

// RFB string: a 32-bit big-endian length and that many bytes, decoded as decode_lossy_utf8
// does. Only the first `cap` bytes are kept; the rest is read and dropped.
[[nodiscard]] std::expected<std::string, RfbError> read_rfb_string(RfbStream& stream,
                                                                   std::size_t cap = kMaxReasonBytes);

// Runs the handshake on a connected stream, from the server's greeting to ServerInit.
// Without a password, VNC Authentication is answered with the empty one, or, with
// `ask_when_missing`, not answered at all: the handshake ends as PasswordNeeded, so that the
// caller can ask the user and connect again.
[[nodiscard]] std::expected<RfbServerInit, RfbError> negotiate(RfbStream& stream,
                                                               std::optional<std::string_view> password,
                                                               bool ask_when_missing = false);

struct RfbConnection {
  RfbStream stream;
  RfbServerInit server;
};

// Connects (connect_tcp) and negotiates. On failure the socket is closed.
[[nodiscard]] std::expected<RfbConnection, RfbError> open_session(const std::string& host, std::uint16_t port,
                                                                  std::optional<std::string_view> password,
                                                                  bool ask_when_missing = false,
                                                                  AbandonCheck abandoned = {});

// REMOTE_VNC_PASSWORD, when it is set and valid UTF-8.
std::optional<kivo::secrets::SecretText> vnc_password_from_environment();

}  // namespace remote::rfb
