#pragma once
// Where the terminal's cells are on the session surface: what the paint draws and what pointer
// input maps back to cells.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "kivo/ui/event.h"

namespace remote::app {

inline constexpr double kCellWidth = 8.4;
inline constexpr double kCellHeight = 21;
inline constexpr double kTerminalInset = 16;
// The grid never gets smaller than this, however small the window.
inline constexpr std::size_t kMinTerminalColumns = 20;
inline constexpr std::size_t kMinTerminalRows = 5;

// The columns and rows that fit the surface.
inline std::pair<std::size_t, std::size_t> terminal_grid_for(kivo::ui::Rect surface) {
  const double w = std::max(surface.w - 2 * kTerminalInset, 0.0);
  const double h = std::max(surface.h - 2 * kTerminalInset, 0.0);
  return {std::max(static_cast<std::size_t>(std::floor(w / kCellWidth)), kMinTerminalColumns),
          std::max(static_cast<std::size_t>(std::floor(h / kCellHeight)), kMinTerminalRows)};
}

// The cell under a point of the surface, clamped to the grid; none outside the surface.
inline std::optional<std::pair<std::size_t, std::size_t>> terminal_cell_at(kivo::ui::Rect surface, kivo::ui::Point p,
                                                                           std::size_t columns, std::size_t rows) {
  if (!surface.contains(p) || columns == 0 || rows == 0) return std::nullopt;
  const double x = (p.x - surface.x - kTerminalInset) / kCellWidth;
  const double y = (p.y - surface.y - kTerminalInset) / kCellHeight;
  const auto column = static_cast<std::size_t>(std::clamp(std::floor(x), 0.0, static_cast<double>(columns - 1)));
  const auto row = static_cast<std::size_t>(std::clamp(std::floor(y), 0.0, static_cast<double>(rows - 1)));
  return std::pair{column, row};
}

}  // namespace remote::app
