#pragma once
// A loopback listener the test itself plays the server on: it accepts the client's
// connection and then sends and reads bytes as a script says, with bounded waits.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kivo/base/unique_fd.h"
#include "wire.h"

namespace remote::rfb::testing {

class ScriptedServer {
 public:
  ScriptedServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }

  bool accept(int ms = 5000) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection_.valid();
  }

  bool send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(std::string_view text) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Exactly `n` bytes, or nullopt when they do not arrive within `ms` or the client closed.
  std::optional<Bytes> read(std::size_t n, int ms = 5000) {
    Bytes out(n);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{connection_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      const ssize_t r = ::recv(connection_.get(), out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // Whether the client closed the connection within `ms` (anything it still sends is read).
  bool closed_within(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{connection_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1 && ::recv(connection_.get(), buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

  void hang_up() { connection_.reset(); }

  // Greeting, None security for 3.8, ServerInit; then reads the client's answers up to its
  // SetPixelFormat, SetEncodings and first update request (46 bytes).
  bool handshake(std::uint16_t width, std::uint16_t height) {
    if (!accept() || !send("RFB 003.008\n") || !read(12)) return false;
    const Bytes security{1, 1, 0, 0, 0, 0};
    if (!send(std::span(security).first(2)) || !read(1) || !send(std::span(security).subspan(2))) return false;
    if (!read(1) || !send(server_init(width, height))) return false;
    return read(20 + 16 + 10).has_value();
  }

 private:
  kivo::UniqueFd listener_;
  kivo::UniqueFd connection_;
  std::uint16_t port_ = 0;
};

}  // namespace remote::rfb::testing
