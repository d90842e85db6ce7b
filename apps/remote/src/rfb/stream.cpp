/*
 * Reads and writes RFB bytes over a TCP socket or a fixed memory span, and opens the TCP
 * connection. A socket stream keeps a 64 KiB read buffer whose unread bytes lie between begin_ and
 * end_. read_exact drains that buffer before receiving more, and the typed readers and skip all go
 * through read_exact. With an abandon check, socket calls do not block and every wait is cut into
 * polls of kWaitSliceMs that ask the check in between, so a silent server cannot hold the caller.
 * A memory stream serves reads from its span and collects writes in written_.
 */
#include "rfb/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace remote::rfb {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kWaitSliceMs = 100;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The buffer is left uninitialised, because only its begin_..end_ range is ever read.
RfbStream RfbStream::over_socket(kivo::UniqueFd socket, AbandonCheck abandoned) {
  RfbStream stream;
  stream.socket_ = std::move(socket);
  stream.abandoned_ = std::move(abandoned);
  stream.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  return stream;
}

// No socket and no buffer. The span is not owned, so its bytes must outlive the stream.
RfbStream RfbStream::over_memory(std::span<const std::uint8_t> bytes) {
  RfbStream stream;
  stream.memory_ = bytes;
  stream.in_memory_ = true;
  return stream;
}

RfbStream::RfbStream(RfbStream&&) noexcept = default;
RfbStream& RfbStream::operator=(RfbStream&&) noexcept = default;
RfbStream::~RfbStream() = default;

std::expected<void, RfbError> RfbStream::wait_for(short events) {
  while (true) {
    pollfd p{socket_.get(), events, 0};
    // Without a check, poll waits indefinitely. With one, a timeout returns 0 and the check
    // decides whether to keep waiting, and EINTR simply loops.
    const int ready = ::poll(&p, 1, abandoned_ ? kWaitSliceMs : -1);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(RfbError::from_errno(errno));
    if (abandoned_ && abandoned_()) return std::unexpected(RfbError::abandoned());
  }
}

std::expected<std::size_t, RfbError> RfbStream::receive_some(std::span<std::uint8_t> out) {
  // With an abandon check the socket is only read when data is there, so the check is
  // asked while the server is silent.
  const int flags = abandoned_ ? MSG_DONTWAIT : 0;
  while (true) {
    const ssize_t got = ::recv(socket_.get(), out.data(), out.size(), flags);
    if (got > 0) return static_cast<std::size_t>(got);
    // A return of 0 means the peer closed the connection.
    if (got == 0) return std::unexpected(RfbError::end_of_stream());
    if (errno == EINTR) continue;
    if (abandoned_ && would_block(errno)) {
      if (auto ready = wait_for(POLLIN); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(RfbError::from_errno(errno));
  }
}

std::expected<void, RfbError> RfbStream::read_exact(std::span<std::uint8_t> out) {
  if (in_memory_) {
    // A short memory read still consumes and counts what is left. For example, with 3 bytes left
    // and 4 asked for, 3 are copied, the span empties and end_of_stream is returned.
    const std::size_t n = std::min(out.size(), memory_.size());
    if (n > 0) std::memcpy(out.data(), memory_.data(), n);
    memory_ = memory_.subspan(n);
    bytes_read_ += n;
    if (n < out.size()) return std::unexpected(RfbError::end_of_stream());
    return {};
  }
  std::size_t done = std::min(out.size(), end_ - begin_);
  if (done > 0) {
    std::memcpy(out.data(), buffer_.get() + begin_, done);
    begin_ += done;
    bytes_read_ += done;
  }
  while (done < out.size()) {
    const std::size_t wanted = out.size() - done;
    // Requests of 64 KiB or more bypass the buffer. A partial receive just loops for the rest.
    if (wanted >= kBufferSize) {
      // Large blocks go straight to their destination.
      auto got = receive_some(out.subspan(done));
      if (!got) return std::unexpected(got.error());
      done += *got;
      bytes_read_ += *got;
      continue;
    }
    // The buffer is empty by now, so refilling from its start loses nothing. Surplus bytes stay
    // between begin_ and end_ for the next read: wanting 10 and receiving 300 leaves begin_ = 10
    // and end_ = 300.
    auto got = receive_some(std::span(buffer_.get(), kBufferSize));
    if (!got) return std::unexpected(got.error());
    begin_ = 0;
    end_ = *got;
    const std::size_t n = std::min(wanted, end_);
    std::memcpy(out.data() + done, buffer_.get(), n);
    begin_ = n;
    done += n;
    bytes_read_ += n;
  }
  return {};
}

std::expected<std::uint8_t, RfbError> RfbStream::read_u8() {
  std::uint8_t b[1];
  if (auto ok = read_exact(b); !ok) return std::unexpected(ok.error());
  return b[0];
}

std::expected<std::uint16_t, RfbError> RfbStream::read_u16() {
  std::uint8_t b[2];
  if (auto ok = read_exact(b); !ok) return std::unexpected(ok.error());
  // Network (big-endian) order, as in read_u32.
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::expected<std::uint32_t, RfbError> RfbStream::read_u32() {
  std::uint8_t b[4];
  if (auto ok = read_exact(b); !ok) return std::unexpected(ok.error());
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::expected<void, RfbError> RfbStream::skip(std::uint64_t count) {
  // Discarding goes through read_exact, so buffered bytes are used first. For example, 10000 bytes
  // are skipped as chunks of 4096, 4096 and 1808.
  std::uint8_t scratch[4096];
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    if (auto ok = read_exact(std::span(scratch, n)); !ok) return ok;
    count -= n;
  }
  return {};
}

std::expected<void, RfbError> RfbStream::write_all(std::span<const std::uint8_t> bytes) {
  if (in_memory_) {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
  const int flags = MSG_NOSIGNAL | (abandoned_ ? MSG_DONTWAIT : 0);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), flags);
    if (sent > 0) {
      // A partial send drops the bytes already sent and retries with the rest.
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) return std::unexpected(RfbError::write_zero());
    if (errno == EINTR) continue;
    if (abandoned_ && would_block(errno)) {
      if (auto ready = wait_for(POLLOUT); !ready) return ready;
      continue;
    }
    return std::unexpected(RfbError::from_errno(errno));
  }
  return {};
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One connect attempt. With an abandon check the connect runs non-blocking and is watched in
// slices; the system's own time limit still applies.
std::expected<kivo::UniqueFd, RfbError> connect_one(const addrinfo& address, const AbandonCheck& abandoned) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  kivo::UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd.valid()) return std::unexpected(RfbError::from_errno(errno));
  if (!abandoned) {
    while (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINTR) return std::unexpected(RfbError::from_errno(errno));
      // An interrupted connect goes on in the background: wait for its outcome.
      pollfd p{fd.get(), POLLOUT, 0};
      // Waits until the background connect settles. SO_ERROR then holds its outcome.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return std::unexpected(RfbError::from_errno(error));
      return fd;
    }
    return fd;
  }
  // The flags are saved and restored after the connect, leaving the socket blocking. Socket
  // streams then choose MSG_DONTWAIT per call.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    // EINTR is treated like EINPROGRESS, because the connect carries on in the background.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(RfbError::from_errno(errno));
    while (true) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, kWaitSliceMs);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(RfbError::from_errno(errno));
      if (abandoned()) return std::unexpected(RfbError::abandoned());
    }
    int error = 0;
    socklen_t length = sizeof error;
    // If getsockopt itself fails, its errno is reported as the outcome.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(RfbError::from_errno(error));
  }
  ::fcntl(fd.get(), F_SETFL, flags);
  return fd;
}

}  // namespace

std::expected<kivo::UniqueFd, RfbError> connect_tcp(const std::string& host, std::uint16_t port,
                                                    const AbandonCheck& abandoned) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV: the port string is numeric, so no service lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc == EAI_SYSTEM) return std::unexpected(RfbError::from_errno(errno));
  // A name with no addresses gets the same message as an empty result list.
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && raw == nullptr)) {
    return std::unexpected(RfbError{RfbErrorKind::Other, "could not resolve to any addresses"});
  }
  if (rc != 0) return std::unexpected(RfbError{RfbErrorKind::Other, ::gai_strerror(rc)});

  RfbError last{RfbErrorKind::Other, "could not resolve to any addresses"};
  // Addresses are tried in resolver order and the first success wins. Otherwise the error of the
  // last attempt is returned.
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    auto connected = connect_one(*a, abandoned);
    if (connected) {
      const int on = 1;
      // Input events are small and must not wait for more to fill a segment.
      (void)::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return connected;
    }
    last = std::move(connected.error());
    // Abandonment stops the loop instead of trying the remaining addresses.
    if (last.kind == RfbErrorKind::Abandoned) break;
  }
  return std::unexpected(std::move(last));
}

}  // namespace remote::rfb
