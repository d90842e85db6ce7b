#pragma once
// Keyboard and pointer input for a VNC session: the events the UI thread queues for the
// worker, their wire form, and the pure functions that turn window events into them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "kivo/ui/event.h"

namespace remote::rfb {

struct VncKey {
  bool down = false;
  std::uint32_t keysym = 0;  // an X11 keysym
  friend bool operator==(const VncKey&, const VncKey&) = default;
};

struct VncPointer {
  std::uint8_t buttons = 0;  // kPrimaryButton | kMiddleButton | kSecondaryButton
  std::uint16_t x = 0;       // framebuffer pixels
  std::uint16_t y = 0;
  friend bool operator==(const VncPointer&, const VncPointer&) = default;
};

// One RFB input message.
using VncWireEvent = std::variant<VncKey, VncPointer>;

inline constexpr std::uint8_t kPrimaryButton = 1;
inline constexpr std::uint8_t kMiddleButton = 2;
inline constexpr std::uint8_t kSecondaryButton = 4;

// The bytes of an RFB KeyEvent (8) or PointerEvent (6) message; `size` of them are used.
struct InputMessage {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t size = 0;
};
InputMessage encode_input(const VncWireEvent& event);

// The keysym a key press sends, or nullopt when it sends nothing (modifier keys, named keys
// outside the table, character keys that produced no text).
std::optional<std::uint32_t> keysym_for_key(const kivo::ui::KeyEvent& event);

// The events a key press sends: the held modifiers go down (Control, Alt, Super, and Shift for
// named keys), the key goes down and up, the modifiers come up again. Releases and keys with
// no keysym send nothing. Queued as one item, so a stroke is delivered whole or not at all:
// half of one would leave a modifier held down at the remote.
struct KeyStrokes {
  std::array<VncWireEvent, 10> events{};
  std::size_t size = 0;
  std::span<const VncWireEvent> sent() const { return {events.data(), size}; }
  friend bool operator==(const KeyStrokes& a, const KeyStrokes& b) {
    return std::equal(a.sent().begin(), a.sent().end(), b.sent().begin(), b.sent().end());
  }
};

// Whether the desktop is on screen. A hidden one asks the server for no updates; shown again,
// it asks for a whole picture.
struct VncShown {
  bool shown = true;
  friend bool operator==(const VncShown&, const VncShown&) = default;
};

// What the UI thread queues for the worker.
using VncInputEvent = std::variant<VncKey, VncPointer, KeyStrokes, VncShown>;
KeyStrokes key_press_events(const kivo::ui::KeyEvent& event);

// Where the picture is shown, in the logical units of pointer positions.
struct PictureRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

struct FramebufferPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const FramebufferPoint&, const FramebufferPoint&) = default;
};

// The framebuffer pixel under `position`, or nullopt when the position lies outside the
// picture (the right and bottom edges are outside) or there is nothing to map onto.
std::optional<FramebufferPoint> map_pointer(const PictureRect& picture, kivo::ui::Point position,
                                            std::uint16_t framebuffer_width, std::uint16_t framebuffer_height);

// The mask bit of a button; 0 for buttons the remote is not told about.
std::uint8_t button_bit(kivo::ui::PointerButton button);
// `mask` after a press (bit set) or release (bit cleared) of `button`.
std::uint8_t apply_button(std::uint8_t mask, kivo::ui::PointerButton button, bool pressed);

}  // namespace remote::rfb
