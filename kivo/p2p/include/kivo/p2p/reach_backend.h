#pragma once
// The device-stream backend that reaches other devices over the network. Opening a stream:
// the rendezvous carries a signed offer and answer (ICE credentials and candidates), ICE finds a
// direct path or a relayed one, the secure channel's handshake proves that the other end holds
// the key of exactly the endpoint id that was asked for, and the stream protocol (stream_wire.h)
// runs inside the channel. Each stream has a thread for its set-up and outgoing requests
// ("kivo-reach") and one that reads its events.

#include <memory>
#include <string_view>

#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/reach_config.h"

namespace kivo::p2p {

// The texts of streams that end before the target took part.
inline constexpr std::string_view kNoAnswer =
    "The target did not answer: it is not sharing, or it is not connected to the rendezvous";
inline constexpr std::string_view kTargetNotProven =
    "The device that answered could not prove it is the target: the stream was refused";
inline constexpr std::string_view kChannelTampered =
    "The encrypted stream was damaged or tampered with: the stream was stopped";

// `identity` is this device's; null makes every stream end with `identity_error`.
std::unique_ptr<DeviceStreamBackend> reach_backend(ReachConfig config, std::shared_ptr<const DeviceIdentity> identity,
                                                   std::string identity_error, EventPort events);

// The same with this device's key from its file (made on first use).
std::unique_ptr<DeviceStreamBackend> reach_backend(ReachConfig config, EventPort events);

}  // namespace kivo::p2p
