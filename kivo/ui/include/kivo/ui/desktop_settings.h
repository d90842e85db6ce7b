#pragma once
// What the desktop tells applications about the user's needs: fewer animations, larger text.

#include <optional>

namespace kivo::ui {

struct DesktopSettings {
  std::optional<bool> reduced_motion;  // the user turned animations off
  std::optional<double> text_scale;    // text larger (or smaller) than normal, 0.5–3
};

// Reads the desktop's interface settings (GSettings org.gnome.desktop.interface:
// enable-animations, text-scaling-factor) when their schema is installed and a desktop session
// holds them; what is not known stays empty. Quick enough to call before the first paint.
DesktopSettings read_desktop_settings();

// Whether a desktop session bus can be found without starting one: the accessibility libraries
// and the settings store would otherwise ask the X server to launch a bus of their own.
bool session_bus_known();

}  // namespace kivo::ui
