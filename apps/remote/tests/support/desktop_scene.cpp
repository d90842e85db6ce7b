/*
 * Opens its own X connection and maps an override-redirect window of the given colour at the
 * screen's top left. It gives both that window and the root an invisible cursor, and focuses the
 * window once it is viewable. keys() drains the key presses queued on this connection for the
 * window into pressed_, so each call returns every key seen since construction. When the display
 * cannot be opened, the constructor stops at once and ready() is false.
 */
#include "desktop_scene.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

#include "process.h"

namespace remote::test {

using namespace std::chrono_literals;

DesktopScene::DesktopScene(const std::string& display, int width, int height, unsigned long rgb)
    : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  // Override-redirect keeps a window manager from placing, decorating or moving the window.
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask;
  window_ = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                          &attributes);
  // A blank bitmap used as both shape and mask gives a cursor with no visible pixels.
  static char empty[8] = {};
  const Pixmap blank = XCreateBitmapFromData(display_, window_, empty, 8, 8);
  XColor black{};
  const Cursor invisible = XCreatePixmapCursor(display_, blank, blank, &black, &black, 0, 0);
  XDefineCursor(display_, window_, invisible);
  XDefineCursor(display_, root, invisible);
  XMapRaised(display_, window_);
  XSync(display_, False);
  // Focus can be given only once the window is viewable.
  eventually(
      [&] {
        XWindowAttributes state{};
        XGetWindowAttributes(display_, window_, &state);
        // Waits up to 5 s; focus is still attempted if the window never becomes viewable.
        return state.map_state == IsViewable;
      },
      5s);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

DesktopScene::~DesktopScene() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<unsigned long> DesktopScene::keys() {
  XEvent event;
  while (XCheckWindowEvent(display_, window_, KeyPressMask, &event)) pressed_.push_back(XLookupKeysym(&event.xkey, 0));
  return pressed_;
}

}  // namespace remote::test
