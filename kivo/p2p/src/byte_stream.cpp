/*
 * Reads and writes a connected socket descriptor, retrying calls cut short by a signal and turning
 * a peer's close or any other failure into a LinkError. read_exact builds whole-buffer reads on
 * top of the partial reads of any ByteStream.
 */
#include "kivo/p2p/byte_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "kivo/base/file.h"

namespace kivo::p2p {

// Loops until the whole span is filled or a read fails. On failure, bytes already read have been
// consumed from the stream but are not handed back.
std::expected<void, LinkError> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = stream.read_some(out);
    if (!n) return std::unexpected(std::move(n.error()));
    out = out.subspan(*n);
  }
  return {};
}

std::expected<std::size_t, LinkError> SocketStream::read_some(std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returning 0 means the peer shut the stream down in order, so it is reported as Closed
    // rather than Lost.
    if (n == 0) return std::unexpected(LinkError{LinkError::Kind::Closed, "the other side closed the stream"});
    if (errno == EINTR) continue;
    return std::unexpected(LinkError{LinkError::Kind::Lost, errno_text(errno)});
  }
}

std::expected<void, LinkError> SocketStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LinkError{LinkError::Kind::Lost, errno_text(errno)});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void SocketStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace kivo::p2p
