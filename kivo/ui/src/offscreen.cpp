/*
 * Drives an Application without an on-screen window: events and accessibility actions go straight
 * to it with a context built from a fixed scale and a simulated clock, and paint renders into an
 * in-memory frame sized in device pixels.
 */
#include "kivo/ui/offscreen.h"

#include <cmath>

namespace kivo::ui::offscreen {

OffscreenWindow::OffscreenWindow(Application& app, int width, int height, double scale_factor)
    : app_(app), scale_(scale_factor), now_(Clock::time_point{} + std::chrono::hours(1)) {
  frame_.resize(static_cast<int>(std::lround(width * scale_)), static_cast<int>(std::lround(height * scale_)));
}

void OffscreenWindow::resize(int width, int height) {
  frame_.resize(static_cast<int>(std::lround(width * scale_)), static_cast<int>(std::lround(height * scale_)));
}

EventContext OffscreenWindow::context() const { return {.scale_factor = scale_, .now = now_, .document = document_}; }

bool OffscreenWindow::send(const Event& event) { return app_.on_event(event, context()); }

bool OffscreenWindow::semantic_action(std::string_view id, const a11y::SemanticAction& action) {
  return app_.semantic_action(id, action, context());
}

void OffscreenWindow::paint() {
  // As the window's loop does before each paint.
  app_.poll_background();
  frame_.paint(app_, scale_, now_);
  app_.clear_repaint();
}

// Paints once, then steps the clock 16 ms and repaints while the application asks for frames or a
// repaint, at most limit times; 0 means the first paint was enough.
int OffscreenWindow::settle(int limit) {
  int frames = 0;
  paint();
  while (frames < limit && (app_.wants_frame() || app_.needs_repaint())) {
    now_ += std::chrono::milliseconds(16);
    paint();
    ++frames;
  }
  return frames;
}

}  // namespace kivo::ui::offscreen
