// The keyboard help: every shortcut of the window, shown over the current screen (F1 or "?").

#include <algorithm>
#include <array>

#include "app/remote_app.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"

namespace remote::app {
namespace {

using kivo::ui::Rect;
using kivo::ui::text_render::Face;
using kivo::ui::text_render::kMedium;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;

// One row of the help: the key combination, drawn in a monospaced column, and what it does, drawn
// beside it.
struct Shortcut {
  std::string_view keys;
  std::string_view what;
};

// Each section has a fixed capacity of five rows so that the whole table can be constexpr; a
// section with more shortcuts needs a larger array. Both the painter and the accessibility tree
// skip the unused rows.
struct Section {
  std::string_view title;
  std::array<Shortcut, 5> shortcuts;
};

// A section's unused rows have empty keys.
constexpr std::array<Section, 4> kSections = {{
    {"Everywhere",
     {{{"Ctrl+N", "New connection"},
       {"Ctrl+F  or  /", "Search the saved connections"},
       {"Tab", "Next field of the form"},
       {"Esc", "Back, or leave full screen"},
       {"F1  or  ?", "This help"}}}},
    {"Connections",
     {{{"↑  ↓", "Choose a connection"}, {"Enter", "Connect (or save the form)"}, {}, {}, {}}}},
    {"Sessions",
     {{{"Ctrl+PageUp / PageDown", "Previous, next session"},
       {"Ctrl+Shift+PageUp / Down", "Move the session's tab"},
       {"Alt+1 … 9", "Go to a session (9: the last)"},
       {"Ctrl+Shift+T", "Another session of this connection"},
       {"Ctrl+Shift+W", "Close the session (or middle-click its tab)"}}}},
    {"In a session",
     {{{"Ctrl+Shift+N / F", "New connection, search"},
       {"Ctrl+Shift+C / V", "Copy the selection, paste"},
       {"Shift+PageUp / PageDown", "Scroll the terminal's history"},
       {"Shift+drag", "Select in a program that uses the mouse"},
       {"Esc  Esc", "Leave full screen, then send Esc"}}}},
}};

}  // namespace

// Dims the whole window, then draws a centred panel sized from the table's contents. The window is
// registered as a region with no message before the panel is drawn.
void RemoteApp::paint_help(kivo::ui::PaintContext& context) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const Rect window = bounds_;
  canvas.fill_rect(window, colors.scrim.with_opacity(0.62));
  add_region(window, std::nullopt);

  // The panel is the window width less 32, kept between 280 and 560: a 400-wide window gives 368,
  // and a 1200-wide one gives 560.
  const double width = std::min(std::max(window.w - 32, 280.0), 560.0);
  // The keys column takes 42% of the panel but never more than 210. At 560 that is 210 (235.2
  // capped), and at 368 it is about 154.6.
  const double keys_width = std::min(210.0, width * 0.42);
  // "Ag" measures a full line, ascender and descender both. The 10 added is the spacing between
  // rows.
  const double line = text.measure("Ag", 13).height + 10;
  const double title_line = text.measure_weighted("Ag", 13, kSemibold).height + 14;
  // Top padding 28, the title, a 16 gap and bottom padding 28; the loop then adds each section's
  // title line, one line per used row and an 8 gap. These steps must match the drawing loop below
  // or the panel will not fit its text.
  double height = 28 + text.measure_weighted("Ag", 18, kSemibold).height + 16 + 28;
  for (const auto& section : kSections) {
    height += title_line;
    for (const auto& s : section.shortcuts) height += s.keys.empty() ? 0 : line;
    height += 8;
  }
  // The height is capped at the window height less 32, but not below 200; rows that do not fit are
  // cut off by the clip, since nothing scrolls.
  height = std::min(height, std::max(window.h - 32, 200.0));
  // Centred horizontally; vertically centred but never closer than 16 to the window's top.
  const Rect box{window.x + (window.w - width) / 2, window.y + std::max((window.h - height) / 2, 16.0), width, height};
  // The shadow is the panel's shape shifted 6 down in translucent black, painted first so the
  // panel covers all but its lower edge.
  canvas.fill_rounded({box.x, box.y + 6, box.w, box.h}, 14, kivo::ui::Color{0, 0, 0, 0.35});
  canvas.fill_rounded(box, 14, kivo::ui::chrome::shell::panel_ground(colors));
  canvas.stroke_rounded(box, 14, kivo::ui::chrome::shell::panel_border(colors), 1);
  kivo::ui::ClipScope clip(canvas, box);

  double y = box.y + 28;
  const auto title = text.draw(canvas, "Keyboard shortcuts", {box.x + 24, y}, {.px = 18, .weight = kSemibold},
                               colors.text);
  y += title.height + 16;
  for (const auto& section : kSections) {
    text.draw(canvas, section.title, {box.x + 24, y}, {.px = 13, .weight = kSemibold}, colors.muted_text);
    y += title_line;
    for (const auto& s : section.shortcuts) {
      // Unused slots are skipped exactly as in the height sum, so the drawn rows match the
      // measured height.
      if (s.keys.empty()) continue;
      // The keys are cut 12 short of the column so that they never run into the description.
      text.draw(canvas, s.keys, {box.x + 24, y}, {.px = 12.5, .weight = kMedium, .face = Face::Mono,
                                                   .max_width = keys_width - 12},
                colors.text);
      // The description is bounded by the panel's 24 padding on both sides and the keys column.
      // Its colour is 30% of the way toward the muted text.
      text.draw(canvas, s.what, {box.x + 24 + keys_width, y}, {.px = 13, .max_width = box.w - 48 - keys_width},
                colors.text.mix(colors.muted_text, 0.3));
      y += line;
    }
    y += 8;
  }
}

// Mirrors the overlay for assistive technology: a dialog node holding one text node per used
// shortcut, named by its keys.
void RemoteApp::add_help_access(kivo::ui::a11y::AccessNode& root) const {
  using kivo::ui::a11y::node;
  using kivo::ui::a11y::Role;
  auto help = node("remote.help", Role::Dialog, "Keyboard shortcuts");
  help.description = "Any key or click closes it.";
  // The counter only advances for used rows, so the ids run 0 to 16 across the four sections
  // without gaps: 5, 2, 5 and 5 rows.
  std::size_t n = 0;
  for (const auto& section : kSections) {
    for (const auto& s : section.shortcuts) {
      if (s.keys.empty()) continue;
      auto item = node("remote.help:" + std::to_string(n++), Role::Text, std::string(s.keys));
      // The section title is prefixed so that a row read on its own keeps its context, for example
      // "Connections: Choose a connection".
      item.value = std::string(section.title) + ": " + std::string(s.what);
      help.push(std::move(item));
    }
  }
  root.push(std::move(help));
}

}  // namespace remote::app
