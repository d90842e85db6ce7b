// The remote picture of a connected VNC desktop or device stream, drawn in the session surface.

#include <algorithm>

#include "app/remote_app.h"
#include "kivo/ui/text_render.h"

namespace remote::app {

using kivo::ui::Rect;

void RemoteApp::paint_picture(kivo::ui::PaintContext& context, Rect surface) {
  auto& canvas = context.canvas;
  auto& text = kivo::ui::text_render::TextRenderer::shared();
  canvas.fill_rect(surface, kivo::ui::Color::hex(0x000000));
  if (const auto rect = picture_rect()) {
    canvas.draw_picture(*picture(), *rect);
  } else {
    text.draw(canvas, "Connected — waiting for the first framebuffer update…", {surface.x + 24, surface.y + 24},
              {.px = 13, .max_width = std::max(surface.w - 48, 40.0)}, context.colors.muted_text);
  }
  if (fullscreen_) {
    text.draw(canvas, "Esc to exit fullscreen", {surface.right() - 170, surface.y + 12}, {.px = 12},
              context.colors.muted_text);
  }
}

}  // namespace remote::app
