#pragma once
// The viewer's pointer and keys, applied to an X11 display through XTest. Codes arrive as Linux
// input event codes; what is held down when the viewer goes away is released.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kivo/p2p/device_stream.h"

namespace kivo_share {

// The X keycode of a Linux key code under the evdev keymap X servers use (code + 8), or
// nullopt for codes X cannot name.
std::optional<std::uint8_t> x_keycode(std::uint32_t linux_code);
// The X pointer button of a Linux button code (BTN_LEFT 1, BTN_MIDDLE 2, BTN_RIGHT 3).
std::optional<unsigned> x_button(std::uint32_t linux_code);

class InputInjector {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<InputInjector>, std::string> open(const std::string& display,
                                                                                       std::uint32_t width,
                                                                                       std::uint32_t height);
  ~InputInjector();  // releases what is still held

  void apply(const kivo::p2p::DeviceInputEvent& event);

  struct State;

 private:
  explicit InputInjector(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo_share
