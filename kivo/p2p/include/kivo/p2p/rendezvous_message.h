#pragma once
// Messages two devices exchange through the rendezvous broker before they talk directly: a
// viewer's offer and a sharer's answer, each carrying the sender's ICE credentials and
// candidates. The broker carries them and learns who talks to whom, never more: every message
// is signed by its sender's device key and names its recipient, a time and a nonce, and a
// receiver drops what is unsigned, addressed to another device, too old or too new, or seen
// before.
//
//   magic "KVR1" (4) | kind (1) | sender (32) | recipient (32) | time (8, ms since the epoch,
//   big-endian) | nonce (16) | session (16) | payload length (2, big-endian) | payload |
//   signature (64) over every byte before it
//
// The session is the viewer's random name for one attempt; the answer repeats it, and the
// secure channel's handshake binds it, so a channel belongs to exactly one exchange.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/endpoint_id.h"

namespace kivo::p2p::rendezvous {

inline constexpr std::size_t kNonceBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using SessionId = std::array<std::uint8_t, kNonceBytes>;

inline constexpr std::size_t kMaxPayloadBytes = 8192;
inline constexpr std::size_t kFixedBytes = 4 + 1 + 32 + 32 + 8 + kNonceBytes + kNonceBytes + 2 + kSignatureBytes;
inline constexpr std::size_t kMaxMessageBytes = kFixedBytes + kMaxPayloadBytes;
// How far a message's time may be from the receiver's clock, either way.
inline constexpr std::chrono::seconds kClockWindow{60};

enum class Kind : std::uint8_t {
  Offer = 1,   // viewer → sharer: "let us connect", with the viewer's ICE description
  Answer = 2,  // sharer → viewer: the sharer's ICE description
};

struct Envelope {
  Kind kind = Kind::Offer;
  EndpointId sender;
  EndpointId recipient;
  std::uint64_t time_ms = 0;
  Nonce nonce{};
  SessionId session{};
  std::string payload;
};

// Why a message was dropped.
enum class Drop {
  Malformed,     // not a message of this layout, or a bound exceeded
  Misaddressed,  // for another device
  BadSignature,  // not signed by its sender
  Stale,         // its time is outside the clock window
  Replayed,      // its nonce was seen before from the same sender
  Busy,          // too many recent messages to remember another
};
std::string_view describe(Drop drop);

// Signs and lays out a message from `identity`, with a fresh nonce and the current time.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal(const DeviceIdentity& identity, Kind kind,
                                                                         const EndpointId& recipient,
                                                                         const SessionId& session,
                                                                         std::string_view payload);
// The same with a given time and nonce (tests).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_at(const DeviceIdentity& identity,
                                                                            const Envelope& envelope);

// Remembers the nonces of accepted messages for as long as their time can pass the window.
class ReplayGuard {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // Whether (sender, nonce) is new; remembers it. `now_ms` prunes what has expired.
  std::expected<void, Drop> admit(const EndpointId& sender, const Nonce& nonce, std::uint64_t time_ms,
                                  std::uint64_t now_ms);
  std::size_t size() const { return seen_.size(); }

 private:
  std::map<std::array<std::uint8_t, 48>, std::uint64_t> seen_;  // sender + nonce → expiry
};

// Checks one received message in the order that costs an attacker most: layout and bounds,
// recipient, signature, time, then the replay guard (only a message that passed every other
// check is remembered).
[[nodiscard]] std::expected<Envelope, Drop> open(std::span<const std::uint8_t> bytes, const EndpointId& me,
                                                 std::uint64_t now_ms, ReplayGuard& guard);

std::uint64_t now_ms();

// The rendezvous topic where messages for `device` are published.
std::string topic_for(const EndpointId& device);

// An ICE description: credentials and candidates in SDP attribute form, as the payload of an
// offer or an answer.
struct IceDescription {
  static constexpr std::size_t kMaxCandidates = 32;
  std::string ufrag;
  std::string password;
  std::vector<std::string> candidates;  // "a=candidate:…" lines
};
std::string format(const IceDescription& description);
[[nodiscard]] std::expected<IceDescription, std::string> parse_ice_description(std::string_view payload);

}  // namespace kivo::p2p::rendezvous
