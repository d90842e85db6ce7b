#pragma once
// The rendezvous: an MQTT broker through which devices find each other. A device subscribes to
// the topic of its own endpoint id and publishes to the topic of the device it talks to; every
// message is signed (rendezvous_message.h), so the broker can drop or delay messages but never
// forge, alter or replay them unnoticed. The client runs libmosquitto's network thread, which
// reconnects by itself: a broker that restarts costs messages in flight, never an established
// stream (those run directly between the devices).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/rendezvous_message.h"

namespace kivo::p2p {

// KIVO_RENDEZVOUS: "host:port", "mqtt://host:port" or, with TLS, "mqtts://host:port"; an
// optional "user:password@" before the host logs in to the broker. IPv6 hosts are bracketed.
struct RendezvousAddress {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string user;
  std::string password;
  // PEM certificates to check the broker's certificate against (TLS only); the system's
  // otherwise.
  std::optional<std::string> ca_file;
  std::string display() const;  // "host:port", never the password
};

[[nodiscard]] std::expected<RendezvousAddress, std::string> parse_rendezvous_address(std::string_view text);

class RendezvousClient {
 public:
  // Called on the client's network thread with every message that passed the checks; it must
  // not block.
  using Handler = std::function<void(const rendezvous::Envelope&)>;

  [[nodiscard]] static std::expected<std::unique_ptr<RendezvousClient>, std::string> start(
      const RendezvousAddress& address, std::shared_ptr<const DeviceIdentity> identity, Handler handler);
  ~RendezvousClient();
  RendezvousClient(const RendezvousClient&) = delete;
  RendezvousClient& operator=(const RendezvousClient&) = delete;

  // Waits until the client is connected and subscribed to its own topic; the last connection
  // failure when that does not happen in time.
  [[nodiscard]] std::expected<void, std::string> wait_ready(std::chrono::milliseconds timeout);
  // Signs and publishes one message for `recipient`.
  [[nodiscard]] std::expected<void, std::string> send(rendezvous::Kind kind, const EndpointId& recipient,
                                                      const rendezvous::SessionId& session, std::string_view payload);
  // Messages dropped so far, by any check (tests and diagnostics).
  std::uint64_t dropped() const;

  struct State;

 private:
  explicit RendezvousClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::p2p
