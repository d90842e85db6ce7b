#pragma once
// Exact, blocking byte I/O for the RFB client: a read returns only when every requested
// byte arrived, a write only when every byte was handed over. Reads are buffered, so many
// small protocol fields cost one system call. A stream reads a socket, or (for decoding
// captured data, benchmarks and fuzzing) a block of memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kivo/base/unique_fd.h"
#include "rfb/error.h"

namespace remote::rfb {

// Asked at least every 100 ms while a read, write or connect waits on the network; when it
// answers true the wait ends with RfbError::abandoned(). Must not block.
using AbandonCheck = std::function<bool()>;

class RfbStream {
 public:
  // Owns the connected socket.
  static RfbStream over_socket(kivo::UniqueFd socket, AbandonCheck abandoned = {});
  // Reads `bytes`, which must outlive the stream; what is written is kept (written()).
  static RfbStream over_memory(std::span<const std::uint8_t> bytes);

  RfbStream(RfbStream&&) noexcept;
  RfbStream& operator=(RfbStream&&) noexcept;
  ~RfbStream();

  [[nodiscard]] std::expected<void, RfbError> read_exact(std::span<std::uint8_t> out);
  [[nodiscard]] std::expected<std::uint8_t, RfbError> read_u8();
  [[nodiscard]] std::expected<std::uint16_t, RfbError> read_u16();  // big-endian
  [[nodiscard]] std::expected<std::uint32_t, RfbError> read_u32();  // big-endian
  // Reads and drops `count` bytes, through a fixed-size buffer.
  [[nodiscard]] std::expected<void, RfbError> skip(std::uint64_t count);
  [[nodiscard]] std::expected<void, RfbError> write_all(std::span<const std::uint8_t> bytes);

  // Received bytes not read yet; a poll of the socket does not see them.
  bool has_buffered() const { return begin_ < end_; }
  // The socket, or -1 for a memory stream.
  int fd() const { return socket_.get(); }
  // Bytes handed to readers so far.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Everything written to a memory stream.
  const std::vector<std::uint8_t>& written() const { return written_; }

 private:
  RfbStream() = default;
  // Receives at least one byte into `out`; how many arrived.
  std::expected<std::size_t, RfbError> receive_some(std::span<std::uint8_t> out);
  // Waits until the socket is ready for `events`, asking the abandon check between slices.
  std::expected<void, RfbError> wait_for(short events);

  kivo::UniqueFd socket_;
  AbandonCheck abandoned_;
  std::span<const std::uint8_t> memory_;
  bool in_memory_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::vector<std::uint8_t> written_;
};

// Connects to every address `host` and `port` resolve to, in the resolver's order, until
// one accepts; fails with the last attempt's error, or "could not resolve to any
// addresses". No time limit beyond the system's own. TCP no-delay is switched on when the
// system allows it.
[[nodiscard]] std::expected<kivo::UniqueFd, RfbError> connect_tcp(const std::string& host, std::uint16_t port,
                                                                  const AbandonCheck& abandoned = {});

}  // namespace remote::rfb
