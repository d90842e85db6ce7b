/*
 * Paints a button and a segmented toggle group onto a Canvas from theme color tokens, measuring
 * and drawing labels through the shared TextRenderer. Button::paint picks fill and text colors
 * from its style and hover flag, draws a rounded background (outlined only for the Normal style)
 * and centres its label, squeezing it when it is wider than the button. ToggleGroup::paint draws a
 * rounded frame and lays out equal cells through segment. For each label it highlights the
 * selected or hovered cell and centres the text in it.
 */
#include "kivo/ui/text_render.h"
#include "kivo/ui/widget/button.h"
#include "kivo/ui/widget/toggle_group.h"

#include <algorithm>
#include <cmath>

namespace kivo::ui::widget {

namespace button {

void Button::paint(Canvas& canvas, Rect r, const tokens::colors::Colors& colors) const {
  Color fill;
  Color text;
  bool outline = false;
  switch (style) {
    case ButtonStyle::Primary:
      fill = hovered ? colors.accent_fill_hover : colors.accent_fill;
      text = colors.on_accent;
      break;
    case ButtonStyle::Destructive:
      fill = hovered ? colors.danger_fill_hover : colors.danger_fill;
      text = colors.on_accent;
      break;
    case ButtonStyle::Normal:
      fill = hovered ? colors.lift(1.0) : colors.surface_high;
      text = colors.text;
      outline = true;
      break;
  }
  canvas.fill_rounded(r, radius, fill);
  // Only Normal buttons get an outline; on hover the border color is mixed 0.18 of the way toward
  // the text color.
  if (outline) canvas.stroke_rounded(r, radius, hovered ? colors.border.mix(colors.text, 0.18) : colors.border, 1.0);
  auto& renderer = text_render::TextRenderer::shared();
  const auto size = renderer.measure_weighted(label, px, weight);
  // Leaves 6 px on each side for the label: a 100 px button gives 88. The 1.0 floor keeps the
  // limit positive on buttons narrower than 13 px.
  const double max_width = std::max(r.w - 12, 1.0);
  // A label that fits is centred and gets a max_width of 0. An overflowing one starts 6 px in and
  // is limited to max_width: a 120 px label in a 100 px button is placed at r.x + max((100 - 88) /
  // 2, 6) = r.x + 6.
  renderer.draw(canvas, label,
                {r.x + std::max((r.w - std::min(size.width, max_width)) / 2, 6.0), r.y + (r.h - size.height) / 2},
                {.px = px, .weight = weight, .max_width = size.width > max_width ? max_width : 0}, text);
}

}  // namespace button

namespace toggle_group {

// Splits r, inset by 3 px, into count equal cells and returns cell i; count 0 returns r unchanged
// rather than dividing by zero. Example: r.w = 306 and count 3 give 100 px cells, cell 1 starting
// at r.x + 103. i is not checked against count.
Rect ToggleGroup::segment(Rect r, std::size_t count, std::size_t i) {
  if (count == 0) return r;
  const double pad = 3;
  const double inner_w = r.w - 2 * pad;
  const double w = inner_w / static_cast<double>(count);
  return {r.x + pad + w * static_cast<double>(i), r.y + pad, w, r.h - 2 * pad};
}

void ToggleGroup::paint(Canvas& canvas, Rect r, const tokens::colors::Colors& colors) const {
  canvas.fill_rounded(r, radius, colors.background);
  canvas.stroke_rounded(r, radius, colors.border, 1.0);
  auto& renderer = text_render::TextRenderer::shared();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const Rect s = segment(r, labels.size(), i);
    const bool is_selected = selected == i;
    // Inset by the same 3 px as segment, so the inner corners follow the outer ones, with a floor
    // of 2.
    const double inner_radius = std::max(radius - 3, 2.0);
    // Selection wins over hover: a hovered selected cell keeps the accent look.
    if (is_selected) {
      canvas.fill_rounded(s, inner_radius, colors.accent.with_opacity(0.20));
      canvas.stroke_rounded(s, inner_radius, colors.accent.with_opacity(0.75), 1.0);
    } else if (hovered == i) {
      canvas.fill_rounded(s, inner_radius, colors.lift(0.6));
    }
    const int weight = is_selected ? text_render::kSemibold : text_render::kMedium;
    const auto size = renderer.measure_weighted(labels[i], px, weight);
    renderer.draw_text_weighted(canvas, labels[i], {s.x + (s.w - size.width) / 2, s.y + (s.h - size.height) / 2},
                                px, weight, is_selected ? colors.text : colors.muted_text);
  }
}

}  // namespace toggle_group

}  // namespace kivo::ui::widget
