// What every screen shares: the content area, the text fields and the navigation rail.

#include <algorithm>

#include "app/access_ids.h"
#include "app/remote_app.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"

namespace remote::app {
namespace {

using kivo::ui::Rect;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;

// The same width insets the content in content_area and sizes the rail in paint_rail, so the two
// stay aligned.
constexpr double kRailWidth = 64;

}  // namespace

// In fullscreen the strip is 0. In the narrow layout it is always the full 64. Otherwise it
// follows the reveal, so at reveal 0.5 the content starts 32 px in. With `settled`, the flap's
// target progress replaces the current reveal, giving the layout at the end of the animation. The
// width never goes below 0.
Rect RemoteApp::content_area(bool settled) const {
  double strip = 0;
  const double reveal = settled ? flap_.target_progress(narrow_) : flap_.reveal();
  if (!fullscreen_) strip = narrow_ ? kRailWidth : reveal * kRailWidth;
  return {bounds_.x + strip, bounds_.y, std::max(bounds_.w - strip, 0.0), bounds_.h};
}

// Regions are appended in paint order. One with no message takes the click without sending
// anything, which is how scrims and the rail block what lies under them.
void RemoteApp::add_region(Rect rect, std::optional<AppMessage> message, std::string tooltip) {
  hit_regions_.push_back({rect, std::move(message), std::move(tooltip)});
}

// A focused field gets a 2 px focus ring; otherwise it gets a 1 px border that is tinted on hover.
// The input is laid out 12 px in from each side with a width of at least 1. The whole rect becomes
// a focus region and is marked under the field's element id.
void RemoteApp::paint_field(kivo::ui::PaintContext& context, int field, Rect rect) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  const bool focused = focused_field_ == field;
  canvas.fill_rounded(rect, 8, colors.background.mix(colors.surface, 0.35));
  if (focused) {
    canvas.stroke_rounded(rect, 8, colors.focus_ring, 2);
  } else {
    canvas.stroke_rounded(rect, 8, hovered(rect) ? colors.border.mix(colors.text, 0.2) : colors.border, 1);
  }
  auto& input = inputs_[field];
  input.apply_layout_external({rect.x + 12, rect.y, std::max(rect.w - 24, 1.0), rect.h});
  input.draw(canvas, colors);
  add_region(rect, msg::FocusField{field});
  mark(element::field(field), rect);
}

void RemoteApp::paint_rail(kivo::ui::PaintContext& context) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const Rect area = bounds_;
  const double reveal = flap_.reveal();

  // The scrim darkens the window up to alpha 0.26 in proportion to the reveal. The 0.001 threshold
  // skips both scrim and rail once the flap is effectively closed.
  if (narrow_ && reveal > 0.001) canvas.fill_rect(area, kivo::ui::Color{0, 0, 0, reveal * 0.26});

  if (reveal > 0.001) {
    // Slide moves the rail in from the left: at slide 0 its left edge is 64 px left of the window,
    // and at slide 1 it is at area.x. Reveal and slide are separate values of the flap.
    const double rail_left = area.x - (1 - flap_.slide()) * kRailWidth;
    const Rect rail{rail_left, area.y, kRailWidth, area.h};
    canvas.fill_rect(rail, kivo::ui::chrome::shell::panel_ground(colors));
    kivo::ui::chrome::shell::chrome_hairline(canvas, {rail.right() - 1, rail.y}, {rail.right() - 1, rail.bottom()},
                                             colors);
    // Blocks clicks from reaching the content under the rail.
    add_region(rail, std::nullopt);

    // The mark: a rounded screen on a small foot. In the narrow layout the rail's toggle
    // takes the top, so the mark and the items sit one toggle lower.
    const double shift = narrow_ ? 52 : 0;
    // The screen, a lighter inset panel, then a 12×5 foot centred on the rail's midline at x + 32.
    canvas.fill_rounded({rail.x + 16, rail.y + shift + 18, 32, 26}, 5, colors.accent);
    canvas.fill_rounded({rail.x + 20, rail.y + shift + 21, 24, 17}, 3, colors.accent.mix(colors.background, 0.55));
    canvas.fill_rect({rail.x + 32 - 6, rail.y + shift + 44, 12, 5}, colors.accent);

    struct Item {
      const char* glyph;
      double top;
      AppMessage message;
      bool selected;
      std::string_view id;
    };
    // Only the list item can show as selected, and only while the List screen is shown; "+" is
    // never selected. The items sit 56 px apart, below the mark.
    const Item items[] = {
        {"≡", rail.y + shift + 72, msg::ShowList{}, std::holds_alternative<screen::List>(screen_), element::kNavList},
        {"+", rail.y + shift + 72 + 56, msg::OpenNewForm{}, false, element::kNewConnection},
    };
    for (const auto& item : items) {
      const Rect cell{rail.x + 12, item.top, rail.w - 24, 40};
      if (item.selected) {
        kivo::ui::surface::card(canvas, cell, 8, colors.surface_high);
        kivo::ui::surface::edge_outline(canvas, cell, 8, colors);
      } else if (hovered(cell)) {
        canvas.fill_rounded(cell, 8, colors.lift(0.5));
      }
      // The glyph is centred horizontally in its 40 px cell using its measured width.
      const auto size = text.measure_weighted(item.glyph, 22, kSemibold);
      text.draw_text_weighted(canvas, item.glyph, {cell.x + (cell.w - size.width) / 2, cell.y + 6}, 22, kSemibold,
                              item.selected ? colors.text : colors.muted_text);
      add_region(cell, item.message);
      mark(item.id, cell);
    }
  }

  // The toggle exists only in the narrow layout and is painted whether the rail is open or not.
  // Its region is added after the rail's blocking region.
  if (narrow_) {
    const Rect toggle{area.x + 12, area.y + 12, 40, 40};
    kivo::ui::surface::card(canvas, toggle, 8, colors.surface);
    if (hovered(toggle)) kivo::ui::surface::edge_outline(canvas, toggle, 8, colors);
    // Follows the flap's target rather than its current reveal, so the icon changes as soon as the
    // toggle is pressed, before the animation ends.
    if (flap_target_open()) {
      // A close mark: the open rail already shows the list's own "≡".
      const kivo::ui::Point c{toggle.x + toggle.w / 2, toggle.y + toggle.h / 2};
      canvas.line({c.x - 7, c.y - 7}, {c.x + 7, c.y + 7}, colors.text, 2);
      canvas.line({c.x - 7, c.y + 7}, {c.x + 7, c.y - 7}, colors.text, 2);
    } else {
      // Three 2 px bars 8 px apart make the menu mark.
      for (int i = 0; i < 3; ++i) {
        canvas.fill_rect({toggle.x + 11, toggle.y + 11 + 8 * i, 18, 2}, colors.text);
      }
    }
    add_region(toggle, msg::ToggleNavigation{});
    mark(element::kNavToggle, toggle);
  }
}

}  // namespace remote::app
