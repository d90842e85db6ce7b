#pragma once
// Trusting and forgetting an SSH server's key: the one place both front ends (the window's
// sheets and automation) act through, so they decide alike. Each acts only on the key the
// session's handshake observed at the address it dialled, and only while it is the key the user
// (or the caller) approved. UI thread; each call reads and writes the pin file once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ssh/known_hosts.h"

namespace remote::session {

struct HostKeyError {
  enum class Kind {
    Stale,             // the session no longer shows the key that was approved
    StoreUnavailable,  // the private pin store cannot be used (the detail says why)
    WriteFailed,       // the pin file could not be written (the detail says why)
  };
  Kind kind = Kind::Stale;
  std::string detail;
};

// Pins `approved` for host:port when `observation` is that key waiting for trust.
[[nodiscard]] std::expected<void, HostKeyError> trust_observed_key(const std::optional<ssh::HostKeyCheck>& observation,
                                                                   const std::string& host, std::uint16_t port,
                                                                   const ssh::HostKeyIdentity& approved);

// Removes host:port's pin when `observation` is a changed key. Whether a pin was there: either
// way the session that met the changed key is over, and the next connection shows the server's
// key for review.
[[nodiscard]] std::expected<bool, HostKeyError> forget_changed_key(const std::optional<ssh::HostKeyCheck>& observation,
                                                                   const std::string& host, std::uint16_t port);

}  // namespace remote::session
