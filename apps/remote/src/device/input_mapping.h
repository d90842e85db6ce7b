#pragma once
// How the user's pointer and keys become input for a shared surface. Pure functions: the device
// session applies them while it is connected, and the application decides before that whether a
// device session gets the event at all (no confirmation open).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo/p2p/device_stream.h"
#include "kivo/ui/event.h"

namespace remote::device {

struct SurfaceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SurfaceSize&, const SurfaceSize&) = default;
};

// A window position inside the picture rectangle (left and top edges in, right and bottom out)
// as surface pixels, real-valued and clamped to the surface; nothing without a surface size, a
// recorded rectangle of positive size, or outside it.
std::optional<kivo::ui::Point> surface_point(kivo::ui::Point position, std::optional<kivo::ui::Rect> picture,
                                             std::optional<SurfaceSize> surface);

// Linux button codes: primary 272, secondary 273, middle 274; other buttons have none.
std::optional<std::uint32_t> button_code(kivo::ui::PointerButton button);

// What a press or release sends: the button event, preceded for a primary press by the flag
// event with flag 1. Nothing for a button without a code.
std::vector<kivo::p2p::DeviceInputEvent> button_events(kivo::ui::PointerButton button, bool pressed);

// The Linux key code of a physical key (W3C `code` value), for the keys a device takes.
std::optional<std::uint32_t> key_code(std::string_view physical_key);

// What a connected device session does with a key event.
struct KeyRoute {
  enum class Kind {
    NotTaken,  // the application handles it (no physical key; Escape leaving full screen)
    Send,      // sent to the device as `event`
    Swallow,   // taken, and sent nowhere: a physical key the device has no code for
  };
  Kind kind = Kind::NotTaken;
  std::optional<kivo::p2p::DeviceInputEvent> event;
};
KeyRoute route_key(const kivo::ui::KeyEvent& key, bool fullscreen);

}  // namespace remote::device
