#include "input_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>

#include "kivo/base/overloaded.h"

namespace kivo_share {

std::optional<std::uint8_t> x_keycode(std::uint32_t linux_code) {
  // X keycodes run from 8 to 255.
  if (linux_code == 0 || linux_code > 255 - 8) return std::nullopt;
  return static_cast<std::uint8_t>(linux_code + 8);
}

std::optional<unsigned> x_button(std::uint32_t linux_code) {
  switch (linux_code) {
    case 0x110:
      return 1u;
    case 0x112:
      return 2u;
    case 0x111:
      return 3u;
    default:
      return std::nullopt;
  }
}

namespace {

// A display that went away must not end the program (Xlib's default): the session notices it
// through the capture and ends the stream; input to a dead display goes nowhere.
void keep_running(Display*, void*) {}

// Remembers what is held down, to release it when the viewer goes.
void hold(std::set<unsigned>& held, unsigned code, bool pressed) {
  if (pressed) {
    held.insert(code);
  } else {
    held.erase(code);
  }
}

}  // namespace

struct InputInjector::State {
  Display* display = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::set<unsigned> keys;
  std::set<unsigned> buttons;
};

InputInjector::InputInjector(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<InputInjector>, std::string> InputInjector::open(const std::string& display,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (state->display == nullptr) return std::unexpected("cannot open the X display for input");
  XSetIOErrorExitHandler(state->display, keep_running, nullptr);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(state->display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(state->display);
    return std::unexpected(std::string("the X server has no XTest extension: input cannot be applied"));
  }
  state->width = width;
  state->height = height;
  return std::unique_ptr<InputInjector>(new InputInjector(std::move(state)));
}

InputInjector::~InputInjector() {
  State& s = *state_;
  for (unsigned key : s.keys) XTestFakeKeyEvent(s.display, key, False, CurrentTime);
  for (unsigned button : s.buttons) XTestFakeButtonEvent(s.display, button, False, CurrentTime);
  XSync(s.display, False);
  XCloseDisplay(s.display);
}

void InputInjector::apply(const kivo::p2p::DeviceInputEvent& event) {
  using namespace kivo::p2p::device_input;
  State& s = *state_;
  std::visit(kivo::Overloaded{
                 [&](const PointerMove& e) {
                   // The wire guarantees finite numbers; the screen's edges bound them.
                   const auto clamp = [](double v, std::uint32_t side) {
                     return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(side) - 1));
                   };
                   XTestFakeMotionEvent(s.display, -1, clamp(e.x, s.width), clamp(e.y, s.height), CurrentTime);
                 },
                 [&](const PointerButton& e) {
                   if (const auto button = x_button(e.code)) {
                     XTestFakeButtonEvent(s.display, *button, e.pressed ? True : False, CurrentTime);
                     hold(s.buttons, *button, e.pressed);
                   }
                 },
                 [&](const Key& e) {
                   if (const auto key = x_keycode(e.code)) {
                     XTestFakeKeyEvent(s.display, *key, e.pressed ? True : False, CurrentTime);
                     hold(s.keys, *key, e.pressed);
                   }
                 },
                 [](const Flag&) {},
             },
             event);
  XFlush(s.display);
}

}  // namespace kivo_share
