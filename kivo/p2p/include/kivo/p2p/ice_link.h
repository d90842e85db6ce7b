#pragma once
// A direct or relayed path between two devices, found with ICE (libnice) and carried as one
// reliable byte stream (libnice's pseudo-TCP). Host, server-reflexive (STUN) and relayed (TURN)
// candidates are gathered; the direct path wins when it works, the relay otherwise.
//
// libnice runs on a GLib main loop: one loop on a thread of its own ("kivo-ice"), started with
// the first link and kept for the life of the process, serves every link. A link's reads and
// writes block the calling thread, never the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo/p2p/byte_stream.h"
#include "kivo/p2p/rendezvous_message.h"

namespace kivo::p2p {

struct IceServer {
  std::string address;  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 0;
};

struct TurnServer {
  IceServer server;
  std::string user;
  std::string password;
};

struct IceConfig {
  std::optional<IceServer> stun;
  std::optional<TurnServer> turn;
  // Numeric addresses host candidates may use; empty for every interface.
  std::vector<std::string> local_addresses;
  // Offer relayed candidates only, so the other side never learns this device's addresses
  // and every path goes through the relay.
  bool relay_only = false;
  // A link that receives nothing for this long is lost (the other side sends at least a
  // keep-alive every second).
  std::chrono::milliseconds silence_limit{5000};
};

// How long either side waits for its own candidates: a relay allocation over a slow link takes
// seconds.
inline constexpr std::chrono::seconds kIceGatherWait{15};

class IceLink final : public ByteStream {
 public:
  // `controlling`: the side that picks the pair (the viewer).
  [[nodiscard]] static std::expected<std::shared_ptr<IceLink>, std::string> create(const IceConfig& config,
                                                                                   bool controlling);
  ~IceLink() override;

  // Gathers this side's candidates: the description to send to the other side.
  [[nodiscard]] std::expected<rendezvous::IceDescription, std::string> gather(std::chrono::milliseconds timeout);
  // Gives the other side's description; connectivity checks start.
  [[nodiscard]] std::expected<void, std::string> set_remote(const rendezvous::IceDescription& remote);
  // Waits until a pair works (or the checks failed, or `timeout` passed).
  [[nodiscard]] std::expected<void, std::string> wait_connected(std::chrono::milliseconds timeout);
  // Whether the pair in use goes through a relay.
  bool relayed() const;
  // Starts counting silence against the configured limit.
  void watch_silence();

  std::expected<std::size_t, LinkError> read_some(std::span<std::uint8_t> out) override;
  std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) override;
  void shutdown() override;

  struct State;

 private:
  explicit IceLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kivo::p2p
