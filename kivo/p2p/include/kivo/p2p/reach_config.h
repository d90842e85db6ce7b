#pragma once
// How this device reaches others, from the environment:
//
//   KIVO_RENDEZVOUS     the MQTT broker: host:port, mqtt://host:port or mqtts://host:port (TLS),
//                       optionally with user:password@ before the host
//   KIVO_RENDEZVOUS_CA  PEM certificates that sign the broker's TLS certificate (default: the
//                       system's)
//   KIVO_TURN           the TURN relay: user:password@host:port (UDP); also used for STUN
//   KIVO_STUN           a STUN server, host:port, when it is not the TURN server
//   KIVO_ICE_ADDRESSES  comma-separated numeric addresses ICE may use on this device (default: all)
//   KIVO_ICE_POLICY     "all" (default) or "relay": offer only relayed candidates

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/p2p/ice_link.h"
#include "kivo/p2p/rendezvous.h"

namespace kivo::p2p {

inline constexpr std::string_view kRendezvousVariable = "KIVO_RENDEZVOUS";

struct ReachConfig {
  RendezvousAddress rendezvous;
  IceConfig ice;
  // How long a viewer waits for the target's answer, and then for a working path.
  std::chrono::milliseconds answer_timeout{30000};
  std::chrono::milliseconds connect_timeout{20000};
  // Where this device's key lives (default_device_key_path() unless set).
  std::optional<std::filesystem::path> key_path;
};

// A TURN server from "user:password@host:port", the host resolved to a numeric address.
[[nodiscard]] std::expected<TurnServer, std::string> parse_turn_server(std::string_view text);
// A numeric address for host:port (the first IPv4 one when there is one).
[[nodiscard]] std::expected<IceServer, std::string> resolve_server(std::string_view host_port);

// nullopt when KIVO_RENDEZVOUS is unset or empty; an error text when any variable is wrong.
[[nodiscard]] std::expected<std::optional<ReachConfig>, std::string> reach_config_from_environment();

}  // namespace kivo::p2p
