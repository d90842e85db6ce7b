#pragma once
// The sharing side's half of reaching a device: it listens on the rendezvous for offers, answers
// each with its own ICE description, finds the path, runs the secure channel's handshake as the
// sharer — which proves who asks — and hands the authenticated stream to the program, which
// asks its user for consent and serves the stream protocol inside the channel.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/ice_link.h"
#include "kivo/p2p/reach_config.h"
#include "kivo/p2p/secure_channel.h"

namespace kivo::p2p {

struct IncomingStream {
  EndpointId viewer;  // proven by the handshake
  std::shared_ptr<IceLink> link;
  std::unique_ptr<secure::SecureChannel> channel;
};

class ShareHost {
 public:
  // Called on a thread of the stream's own, which it may keep for the stream's whole life.
  using Accept = std::function<void(IncomingStream)>;
  // Offers being set up at once; more are dropped until one finishes.
  static constexpr int kMaxPending = 4;

  [[nodiscard]] static std::expected<std::unique_ptr<ShareHost>, std::string> start(
      const ReachConfig& config, std::shared_ptr<const DeviceIdentity> identity, Accept accept);
  ~ShareHost();

  [[nodiscard]] std::expected<void, std::string> wait_ready(std::chrono::milliseconds timeout);
  // Rendezvous messages dropped by the checks so far.
  std::uint64_t dropped() const;

  struct State;

 private:
  explicit ShareHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kivo::p2p
