/*
 * Computes the contrast ratio between two colours and defines the dark colour sets used by the
 * interface: named colour roles and a terminal palette. Each set is a function-local static built
 * on the first call, then returned by reference for the life of the program.
 */
#include "kivo/ui/tokens.h"

#include <algorithm>
#include <cmath>

namespace kivo::ui {
namespace {

// Turns an sRGB channel in 0 to 1 into linear light, with a straight segment below the threshold
// and a power curve above it.
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Weights the linear channels by how much each adds to perceived brightness; green counts most,
// blue least.
double luminance(Color c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }

}  // namespace

// The ratio runs from 1 for equal luminance up to 21 for white against black, (1+0.05)/(0+0.05),
// and argument order does not matter.
double contrast_ratio(Color a, Color b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kivo::ui

namespace kivo::ui::tokens::colors {

const Colors& Colors::dark() {
  // Initialised once on the first call, even with concurrent callers, and kept until exit.
  static const Colors colors{
      .background = Color::hex(0x0f1117),
      .surface = Color::hex(0x181b24),
      .surface_high = Color::hex(0x1f2431),
      .border = Color::hex(0x2b3140),
      .text = Color::hex(0xe7e9ef),
      .muted_text = Color::hex(0x8d95a8),
      .success = Color::hex(0x3ecf8e),
      .warning = Color::hex(0xf2b64c),
      .danger = Color::hex(0xf0616d),
      .accent = Color::hex(0x6b86ff),
      .on_accent = Color::hex(0xffffff),
      .accent_fill = Color::hex(0x4a63dc),
      .accent_fill_hover = Color::hex(0x4f6ae6),
      .danger_fill = Color::hex(0xc9364a),
      .danger_fill_hover = Color::hex(0xcf3e50),
      .focus_ring = Color::hex(0x8aa2ff),
      .scrim = Color::hex(0x04050a),
      .kind_vnc = Color::hex(0x4fc3f7),
      .kind_kivo = Color::hex(0xb48cff),
  };
  return colors;
}

}  // namespace kivo::ui::tokens::colors

namespace kivo::ui::tokens::terminal_palette {

const TerminalPalette& TerminalPalette::dark() {
  // Sixteen ansi entries, held and returned by reference like the colour roles above.
  static const TerminalPalette palette{
      .background = Color::hex(0x0b0d12),
      .foreground = Color::hex(0xd8dbe2),
      .ansi = {Color::hex(0x1d212b), Color::hex(0xf0616d), Color::hex(0x3ecf8e), Color::hex(0xf2b64c),
               Color::hex(0x6b86ff), Color::hex(0xc38bff), Color::hex(0x4fc3f7), Color::hex(0xc9cdd6),
               Color::hex(0x5d6475), Color::hex(0xff7c87), Color::hex(0x6fe3ab), Color::hex(0xffd27a),
               Color::hex(0x95aaff), Color::hex(0xd8aaff), Color::hex(0x83d9ff), Color::hex(0xf5f6fa)},
  };
  return palette;
}

}  // namespace kivo::ui::tokens::terminal_palette
