#pragma once
// The device-stream protocol on a byte stream: the local stream host's socket now, and inside
// the encrypted channel between two devices later. Each message is
//
//   type (1 byte) | body length (4 bytes, big-endian) | body
//
// and every body begins with the stream number (8 bytes, big-endian):
//
//   1 open       stream, endpoint id (32 bytes)                     viewer → host
//   2 waiting    stream                                             host → viewer
//   3 started    stream, width (4), height (4)                      host → viewer
//   4 frame      stream, one Annex B access unit (1 … 8 MiB)        host → viewer
//   5 input      stream, kind (1), then by kind:                    viewer → host
//                  0 x, y (IEEE 754 doubles, 8 each, finite)
//                  1, 2 pressed (1: 0 or 1), code (4)
//                  3 flag (1)
//   6 key frame  stream                                             viewer → host
//   7 ended      stream, cause (1: 0 revoked, 1 target disconnected, host → viewer
//                2 relay disconnected, 3 control closed, 4 other),
//                then for cause 4 only the reason (UTF-8, 1 … 1024 bytes)
//   8 close      stream                                             viewer → host
//
// A reader checks the announced length against the type's bound as soon as the five header
// bytes are in, before it buffers any of the body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo/p2p/device_stream.h"

namespace kivo::p2p::wire {

inline constexpr std::size_t kHeaderBytes = 5;
inline constexpr std::size_t kMaxAccessUnitBytes = 8u << 20;
inline constexpr std::size_t kMaxReasonBytes = 1024;
// The longest body any message may announce.
inline constexpr std::size_t kMaxBodyBytes = 8 + kMaxAccessUnitBytes;

using Message = std::variant<DeviceStreamRequest, DeviceStreamEvent>;

struct WireError {
  std::string text;
  friend bool operator==(const WireError&, const WireError&) = default;
};

// Appends the encoded message. Fails, appending nothing, on what the protocol cannot carry: an
// empty or oversized frame, a reason text that is empty, too long or not UTF-8, a coordinate
// that is not finite.
[[nodiscard]] std::expected<void, WireError> append(std::vector<std::uint8_t>& out, const Message& message);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, WireError> encode(const Message& message);

// Decodes one message body of the given type.
[[nodiscard]] std::expected<Message, WireError> decode_body(std::uint8_t type, std::span<const std::uint8_t> body);

// Cuts a byte stream into messages, whatever pieces it arrives in. After an error it stays
// failed: the stream's framing is lost.
class MessageReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message, nullopt when more bytes are needed, or why the stream is broken.
  [[nodiscard]] std::expected<std::optional<Message>, WireError> next();
  // Bytes received and not yet returned as messages.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<WireError> error_;
};

}  // namespace kivo::p2p::wire
