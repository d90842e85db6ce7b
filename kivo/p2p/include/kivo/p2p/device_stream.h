#pragma once
// What an application and the framework's device-stream service say to each other about
// workspace streams from other devices. The application queues requests (open a stream to an
// endpoint, send input, ask for a key frame, close) and receives events for each stream it
// opened (waiting for consent, started with the surface size, one encoded frame, ended). Every
// request and event names its stream by the number the application gave it when opening.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo/p2p/endpoint_id.h"

namespace kivo::p2p {

// Input for the shared surface. Codes are Linux input event codes.
namespace device_input {
// Kind 0: the pointer's position in surface pixels.
struct PointerMove {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
// Kind 1: a pointer button (BTN_LEFT 272, BTN_RIGHT 273, BTN_MIDDLE 274).
struct PointerButton {
  bool pressed = false;
  std::uint32_t code = 0;
  friend bool operator==(const PointerButton&, const PointerButton&) = default;
};
// Kind 2: a key.
struct Key {
  bool pressed = false;
  std::uint32_t code = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
// Kind 3: a flag byte. Viewers send it with flag 1 before every primary-button press; what a
// host makes of it is the host's affair.
struct Flag {
  std::uint8_t flag = 0;
  friend bool operator==(const Flag&, const Flag&) = default;
};
}  // namespace device_input

using DeviceInputEvent =
    std::variant<device_input::PointerMove, device_input::PointerButton, device_input::Key, device_input::Flag>;

// Requests, queued by the application and taken by the service.
namespace device_request {
struct Open {
  EndpointId endpoint;
  std::uint64_t stream = 0;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Input {
  std::uint64_t stream = 0;
  DeviceInputEvent event;
  friend bool operator==(const Input&, const Input&) = default;
};
// The decoder lost its way (a damaged frame, or frames dropped to catch up): the next frame
// should be one it can start from.
struct KeyFrame {
  std::uint64_t stream = 0;
  friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};
struct Close {
  std::uint64_t stream = 0;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace device_request

using DeviceStreamRequest =
    std::variant<device_request::Open, device_request::Input, device_request::KeyFrame, device_request::Close>;

// Why a stream ended.
enum class EndCause : std::uint8_t {
  TargetRevoked,       // the target's user revoked control
  TargetDisconnected,  // the target went away
  RelayDisconnected,   // the encrypted relay between the two devices went away
  ControlClosed,       // the workspace control was closed
  Other,               // see the text
};

// Events, delivered by the service on the UI thread.
namespace device_event {
// Kind 0: the target was reached and asks its user for consent.
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
// Kind 1: the target shares a surface of this size.
struct Started {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Started&, const Started&) = default;
};
// Kind 2: one H.264 access unit in Annex B form.
struct Frame {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Frame&, const Frame&) = default;
};
// Kind 3: the stream is over; `text` says why when the cause is Other.
struct Ended {
  EndCause cause = EndCause::Other;
  std::string text;
  static Ended other(std::string text) { return {EndCause::Other, std::move(text)}; }
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace device_event

struct DeviceStreamEvent {
  std::uint64_t stream = 0;
  std::variant<device_event::Waiting, device_event::Started, device_event::Frame, device_event::Ended> kind;
  friend bool operator==(const DeviceStreamEvent&, const DeviceStreamEvent&) = default;
};

// The stream number a request is about.
std::uint64_t stream_of(const DeviceStreamRequest& request);

}  // namespace kivo::p2p
