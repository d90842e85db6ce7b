/*
 * Turns window pointer positions, pointer buttons and physical key codes into device input events.
 * surface_point scales a position inside the picture rectangle to surface pixels through map_axis,
 * one axis at a time. button_events and route_key look up Linux codes through button_code and
 * key_code and wrap them in events. The device session calls these while connected.
 */
#include "device/input_mapping.h"

#include <algorithm>
#include <array>
#include <utility>

namespace remote::device {
namespace {

using namespace std::string_view_literals;

constexpr std::uint32_t kButtonPrimary = 272;    // BTN_LEFT
constexpr std::uint32_t kButtonSecondary = 273;  // BTN_RIGHT
constexpr std::uint32_t kButtonMiddle = 274;     // BTN_MIDDLE

// W3C UI Events code values and their Linux input event codes.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 51> kKeyCodes = {{
    {"Digit1"sv, 2},      {"Digit2"sv, 3},       {"Digit3"sv, 4},       {"Digit4"sv, 5},
    {"Digit5"sv, 6},      {"Digit6"sv, 7},       {"Digit7"sv, 8},       {"Digit8"sv, 9},
    {"Digit9"sv, 10},     {"Digit0"sv, 11},      {"KeyQ"sv, 16},        {"KeyW"sv, 17},
    {"KeyE"sv, 18},       {"KeyR"sv, 19},        {"KeyT"sv, 20},        {"KeyY"sv, 21},
    {"KeyU"sv, 22},       {"KeyI"sv, 23},        {"KeyO"sv, 24},        {"KeyP"sv, 25},
    {"KeyA"sv, 30},       {"KeyS"sv, 31},        {"KeyD"sv, 32},        {"KeyF"sv, 33},
    {"KeyG"sv, 34},       {"KeyH"sv, 35},        {"KeyJ"sv, 36},        {"KeyK"sv, 37},
    {"KeyL"sv, 38},       {"KeyZ"sv, 44},        {"KeyX"sv, 45},        {"KeyC"sv, 46},
    {"KeyV"sv, 47},       {"KeyB"sv, 48},        {"KeyN"sv, 49},        {"KeyM"sv, 50},
    {"Escape"sv, 1},      {"Backspace"sv, 14},   {"Tab"sv, 15},         {"Enter"sv, 28},
    {"ControlLeft"sv, 29}, {"ControlRight"sv, 97}, {"ShiftLeft"sv, 42},  {"ShiftRight"sv, 54},
    {"AltLeft"sv, 56},    {"AltRight"sv, 100},   {"Space"sv, 57},       {"ArrowUp"sv, 103},
    {"ArrowLeft"sv, 105}, {"ArrowRight"sv, 106}, {"ArrowDown"sv, 108},
}};

// Example: picture x 100 and width 200 on a 1920-wide surface maps position 200 to 100/200*1920 =
// 960; position 299.9 gives 1919.04, clamped to 1919.
double map_axis(double position, double start, double length, std::uint32_t size) {
  const double mapped = (position - start) / length * static_cast<double>(size);
  // Guards the unsigned size - 1 from wrapping when the size is 0; the result is then always 0.
  const double last = size > 0 ? static_cast<double>(size - 1) : 0.0;
  return std::clamp(mapped, 0.0, last);
}

}  // namespace

std::optional<kivo::ui::Point> surface_point(kivo::ui::Point position, std::optional<kivo::ui::Rect> picture,
                                             std::optional<SurfaceSize> surface) {
  // Written as !(w > 0) so a NaN size is also rejected; this keeps map_axis from dividing by zero.
  if (!surface || !picture || !(picture->w > 0) || !(picture->h > 0)) return std::nullopt;
  // The right and bottom edges are outside, so only rounding can reach size, and map_axis clamps
  // that.
  if (!picture->contains(position)) return std::nullopt;
  return kivo::ui::Point{map_axis(position.x, picture->x, picture->w, surface->width),
                         map_axis(position.y, picture->y, picture->h, surface->height)};
}

std::optional<std::uint32_t> button_code(kivo::ui::PointerButton button) {
  switch (button) {
    case kivo::ui::PointerButton::Primary: return kButtonPrimary;
    case kivo::ui::PointerButton::Secondary: return kButtonSecondary;
    case kivo::ui::PointerButton::Middle: return kButtonMiddle;
    case kivo::ui::PointerButton::Other: return std::nullopt;
  }
  // Reached only for a button value outside the listed enumerators.
  return std::nullopt;
}

std::vector<kivo::p2p::DeviceInputEvent> button_events(kivo::ui::PointerButton button, bool pressed) {
  const auto code = button_code(button);
  if (!code) return {};
  std::vector<kivo::p2p::DeviceInputEvent> events;
  // Only a primary press is preceded by the flag event; releases and other buttons send just the
  // button event.
  if (pressed && *code == kButtonPrimary) events.emplace_back(kivo::p2p::device_input::Flag{1});
  events.emplace_back(kivo::p2p::device_input::PointerButton{pressed, *code});
  return events;
}

std::optional<std::uint32_t> key_code(std::string_view physical_key) {
  // A linear scan over the table; the first matching name wins.
  for (const auto& [name, code] : kKeyCodes) {
    if (name == physical_key) return code;
  }
  return std::nullopt;
}

KeyRoute route_key(const kivo::ui::KeyEvent& key, bool fullscreen) {
  // An event with no physical key is left to the application.
  if (key.code.empty()) return {};
  // In full screen, Escape stays with the application instead of going to the device.
  if (fullscreen && key.code == "Escape") return {};
  const auto code = key_code(key.code);
  // A physical key missing from the table is swallowed rather than left to the application.
  if (!code) return {KeyRoute::Kind::Swallow, std::nullopt};
  return {KeyRoute::Kind::Send, kivo::p2p::device_input::Key{key.pressed, *code}};
}

}  // namespace remote::device
