#pragma once
// A reliable, ordered byte stream between two devices: the ICE link's stream, or a socket in
// tests. Reads and writes block; shutdown() from any thread makes them return.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kivo/base/unique_fd.h"

namespace kivo::p2p {

struct LinkError {
  enum class Kind {
    Lost,    // the path between the devices failed, or the stream was shut down
    Closed,  // the other side closed the stream
  };
  Kind kind = Kind::Lost;
  std::string text;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte.
  [[nodiscard]] virtual std::expected<std::size_t, LinkError> read_some(std::span<std::uint8_t> out) = 0;
  // Returns when every byte was taken by the stream.
  [[nodiscard]] virtual std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the stream for both directions; blocked reads and writes return Lost.
  virtual void shutdown() = 0;
};

// Reads exactly `out.size()` bytes.
[[nodiscard]] std::expected<void, LinkError> read_exact(ByteStream& stream, std::span<std::uint8_t> out);

// A connected stream socket (tests; a local pair of devices).
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, LinkError> read_some(std::span<std::uint8_t> out) override;
  std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) override;
  void shutdown() override;

 private:
  UniqueFd fd_;
};

}  // namespace kivo::p2p
