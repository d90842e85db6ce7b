#pragma once
// What a remote desktop shows in the VNC tests: one window of one colour covering the
// screen's top left, with an invisible pointer (so no server draws a cursor into the picture),
// holding the keyboard focus and recording the keys it receives.

#include <string>
#include <vector>

// Xlib's display, kept opaque here: Xlib's macros (None, Status, Bool, …) would reach every file
// that includes this one.
struct _XDisplay;

namespace remote::test {

class DesktopScene {
 public:
  DesktopScene(const std::string& display, int width, int height, unsigned long rgb);
  ~DesktopScene();
  DesktopScene(const DesktopScene&) = delete;
  DesktopScene& operator=(const DesktopScene&) = delete;

  bool ready() const { return display_ != nullptr; }
  // The keysyms (X11/keysym.h) of the key presses that arrived so far.
  std::vector<unsigned long> keys();

 private:
  _XDisplay* display_;
  unsigned long window_ = 0;
  std::vector<unsigned long> pressed_;
};

}  // namespace remote::test
