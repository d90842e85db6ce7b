#pragma once
// Properties a TerminalScreen keeps whatever it was fed. Shared by the unit tests and the
// fuzzer; each check returns the first violation found, or an empty string.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "vt/terminal_screen.h"

// The checks are not what a fuzzer should explore: keep coverage instrumentation out of them.
#if defined(__clang__)
#define VT_TEST_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define VT_TEST_NO_COVERAGE
#endif

namespace remote::vt::testing {

VT_TEST_NO_COVERAGE inline bool is_valid_colour(TerminalColor colour) {
  // The packed form has three kinds; a fourth would be garbage read as a colour.
  return colour.kind() == TerminalColor::Kind::Default || colour.kind() == TerminalColor::Kind::Indexed ||
         colour.kind() == TerminalColor::Kind::Rgb;
}

VT_TEST_NO_COVERAGE inline bool is_valid_style(CellStyle style) {
  return is_valid_colour(style.foreground()) && is_valid_colour(style.background()) &&
         (style.attributes() & ~attribute::kAll) == 0;
}

VT_TEST_NO_COVERAGE inline bool is_valid_cell(const TerminalCell& cell) {
  if (!is_valid_style(cell.style)) return false;
  const char32_t ch = cell.ch;
  // Controls are executed, never stored; every stored value is a Unicode scalar value or
  // the tail of a wide character.
  if (ch == kWideTail) return true;
  if (ch < 0x20 || (ch >= 0x80 && ch < 0xA0)) return false;
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
  return true;
}

// Size, cursor, margins and the pen: cheap enough to check after every chunk.
VT_TEST_NO_COVERAGE inline std::string check_cursor(const TerminalScreen& screen, std::size_t columns,
                                                    std::size_t row_count) {
  if (screen.columns() != columns || screen.row_count() != row_count) return "size changed";
  const auto [column, row] = screen.cursor();
  const auto margins = screen.margins();
  // The column may stand one past the last cell (pending wrap), never further.
  if (column > columns) return "cursor column " + std::to_string(column) + " beyond width";
  if (screen.pending_wrap() && column != margins.right + 1 && column != columns) return "pending wrap off the margin";
  if (row >= row_count) return "cursor row " + std::to_string(row) + " beyond height";
  // A region spans at least two rows and columns, unless it is the whole of a smaller screen.
  const bool whole_height = margins.top == 0 && margins.bottom == row_count - 1;
  const bool whole_width = margins.left == 0 && margins.right == columns - 1;
  if (margins.bottom >= row_count || (margins.top >= margins.bottom && !whole_height)) return "bad top and bottom margins";
  if (margins.right >= columns || (margins.left >= margins.right && !whole_width)) return "bad left and right margins";
  if (!is_valid_style(screen.pen())) return "pen out of range";
  if (screen.view_offset() > screen.history_size()) return "view scrolled past the history";
  if (screen.history_size() > screen.history_limit()) return "history over its limit";
  return {};
}

// Every row's width and every cell's contents, read through the row views.
VT_TEST_NO_COVERAGE inline std::string check_cells(const TerminalScreen& screen) {
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    const auto view = screen.row(r);
    if (view.size() != screen.columns()) return "row " + std::to_string(r) + " has wrong width";
    for (std::size_t c = 0; c < view.size(); ++c) {
      if (!is_valid_cell(view[c])) return "invalid cell at " + std::to_string(c) + "," + std::to_string(r);
    }
  }
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    const auto view = screen.view_row(r);
    for (std::size_t c = 0; c < view.size(); ++c) {
      if (!is_valid_cell(view[c])) return "invalid view cell at " + std::to_string(c) + "," + std::to_string(r);
    }
  }
  return {};
}

// The wrap rule: one character printed at the cursor lands at the cursor, or at the left
// margin of the next row (scrolling at the bottom margin) from the pending-wrap position.
// Checked on a copy, and only between sequences, where a printable byte is text.
VT_TEST_NO_COVERAGE inline std::string check_wrap_rule(const TerminalScreen& screen) {
  if (screen.parser().state() != Parser::State::Ground || screen.parser().utf8_pending()) return {};
  const auto [reported, row] = screen.cursor();
  const auto m = screen.margins();
  const bool pending = screen.pending_wrap();
  std::size_t column = pending ? reported - 1 : reported;
  std::size_t target_row = row;
  if (pending && screen.modes().autowrap) {
    column = column >= m.left ? m.left : 0;
    if (row != m.bottom && row + 1 < screen.row_count()) ++target_row;
  }
  const std::size_t limit = column <= m.right ? m.right + 1 : screen.columns();
  const std::size_t expected_column = column + 1 == limit ? (screen.modes().autowrap ? limit : limit - 1) : column + 1;

  TerminalScreen probe = screen;
  // 'A' is the same character in every character set a program can select.
  probe.feed(std::string_view("A"));
  const auto [probe_column, probe_row] = probe.cursor();
  if (probe_row != target_row || probe_column != expected_column) {
    return "printing at " + std::to_string(reported) + "," + std::to_string(row) + " moved the cursor to " +
           std::to_string(probe_column) + "," + std::to_string(probe_row);
  }
  const TerminalCell expected{U'A', screen.pen()};
  if (!(probe.row(target_row)[column] == expected)) return "printed cell not stored at the cursor";
  return {};
}

// Everything above, and rows() agreeing with the row views.
VT_TEST_NO_COVERAGE inline std::string check_invariants(const TerminalScreen& screen, std::size_t columns,
                                                        std::size_t row_count) {
  std::string violation = check_cursor(screen, columns, row_count);
  if (violation.empty()) violation = check_cells(screen);
  if (!violation.empty()) return violation;
  const auto rows = screen.rows();
  if (rows.size() != row_count) return "row count " + std::to_string(rows.size());
  for (std::size_t r = 0; r < row_count; ++r) {
    const auto view = screen.row(r);
    if (!std::equal(rows[r].begin(), rows[r].end(), view.begin(), view.end())) {
      return "rows() differs from row " + std::to_string(r);
    }
  }
  return check_wrap_rule(screen);
}

// The history's text, oldest row first (for comparing two screens).
VT_TEST_NO_COVERAGE inline std::vector<std::vector<TerminalCell>> history_cells(const TerminalScreen& screen) {
  std::vector<std::vector<TerminalCell>> rows;
  for (std::size_t i = 0; i < screen.history_size(); ++i) {
    const auto view = screen.history_row(i);
    rows.emplace_back(view.begin(), view.end());
  }
  return rows;
}

VT_TEST_NO_COVERAGE inline bool same_screen(const TerminalScreen& a, const TerminalScreen& b) {
  return a.rows() == b.rows() && a.cursor() == b.cursor() && a.pending_wrap() == b.pending_wrap() &&
         a.pen() == b.pen() && a.modes() == b.modes() && a.margins() == b.margins() && a.title() == b.title() &&
         a.parser().state() == b.parser().state() && history_cells(a) == history_cells(b);
}

}  // namespace remote::vt::testing
