#pragma once
// What a remote desktop shows in the VNC tests: one window of one colour covering the
// screen's top left, with an invisible pointer (so no server draws a cursor into the picture),
// holding the keyboard focus and recording the keys it receives.

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace remote::test {

class DesktopScene {
 public:
  DesktopScene(const std::string& display, int width, int height, unsigned long rgb);
  ~DesktopScene();
  DesktopScene(const DesktopScene&) = delete;
  DesktopScene& operator=(const DesktopScene&) = delete;

  bool ready() const { return display_ != nullptr; }
  // The keysyms of the key presses that arrived so far.
  std::vector<KeySym> keys();

 private:
  Display* display_;
  Window window_ = 0;
  std::vector<KeySym> pressed_;
};

}  // namespace remote::test
