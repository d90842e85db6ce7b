#pragma once
// How the fuzzer reads one input: the last byte chooses the screen size, how the rest is
// cut into chunks and the size the screen is changed to halfway; the rest is the terminal
// output. Shared with the unit tests, which replay the fuzzer's seed corpus the same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kivo/base/text.h"
#include "screen_invariants.h"
#include "vt/terminal_screen.h"

namespace remote::vt::testing {

struct FuzzPlan {
  std::size_t columns = 80;
  std::size_t rows = 24;
  std::size_t history = 64;
  std::size_t resized_columns = 0;
  std::size_t resized_rows = 0;
  std::size_t largest_chunk = 1;
};

inline FuzzPlan fuzz_plan(std::uint8_t control) {
  FuzzPlan plan;
  if (control & 0x80) {
    plan.columns = 1 + (control & 0x07);
    plan.rows = 1 + ((control >> 3) & 0x03);
    plan.history = 5;
    plan.resized_columns = 1 + (control * 7u) % 9;
    plan.resized_rows = 1 + (control * 5u) % 6;
  } else {
    plan.resized_columns = 20 + (control * 13u) % 100;
    plan.resized_rows = 5 + (control * 7u) % 30;
  }
  static constexpr std::size_t kLargestChunk[] = {1, 2, 3, 5, 8, 16, 64, 4096};
  plan.largest_chunk = kLargestChunk[(control >> 4) & 0x07];
  return plan;
}

// What the view and the selection make of a screen: must not fail whatever it holds.
inline std::string exercise_reading(TerminalScreen& screen) {
  screen.set_view_offset(screen.history_size() / 2);
  screen.start_selection(screen.view_point(0, 0), SelectionUnit::Word);
  screen.extend_selection(screen.view_point(screen.columns(), screen.row_count()));
  if (!kivo::text::is_valid_utf8(screen.selected_text())) return "selected text is not UTF-8";
  screen.start_selection(screen.view_point(screen.columns() / 2, screen.row_count() / 2), SelectionUnit::Line);
  if (!kivo::text::is_valid_utf8(screen.selected_text())) return "selected line is not UTF-8";
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    if (const auto columns = screen.selected_columns(r)) {
      if (columns->first > columns->second || columns->second > screen.columns()) return "selected columns out of range";
    }
  }
  screen.clear_selection();
  screen.set_view_offset(0);
  return {};
}

// Feeds the input chunk by chunk, checking the invariants after each chunk, and compares
// the result with the same bytes fed at once. Returns the first violation, or "".
inline std::string run_fuzz_input(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const std::uint8_t control = data.back();
  const std::span<const std::uint8_t> stream = data.first(data.size() - 1);
  const FuzzPlan plan = fuzz_plan(control);
  const std::size_t resize_at = stream.size() / 2;
  std::uint32_t random = 0x9E3779B9u ^ control;

  std::size_t columns = plan.columns;
  std::size_t rows = plan.rows;
  TerminalScreen chunked(columns, rows, plan.history);
  std::size_t at = 0;
  bool resized = false;
  for (std::size_t chunk = 0; at < stream.size(); ++chunk) {
    random = random * 1664525u + 1013904223u;
    std::size_t length = std::min<std::size_t>(1 + (random >> 8) % plan.largest_chunk, stream.size() - at);
    if (!resized && at + length > resize_at) length = resize_at - at;
    chunked.feed(stream.subspan(at, length));
    at += length;
    if (!resized && at == resize_at) {
      chunked.resize(plan.resized_columns, plan.resized_rows);
      columns = plan.resized_columns;
      rows = plan.resized_rows;
      resized = true;
    }
    std::string violation = check_cursor(chunked, columns, rows);
    // Cells and the wrap rule (which needs a copy of the screen) after every one of the
    // first chunks, then now and then, so that inputs cut byte by byte stay quick to run.
    if (violation.empty() && (chunk < 64 || chunk % 64 == 0)) {
      violation = check_cells(chunked);
      if (violation.empty()) violation = check_wrap_rule(chunked);
    }
    if (!violation.empty()) return violation + " after byte " + std::to_string(at);
  }
  if (!resized) {
    chunked.resize(plan.resized_columns, plan.resized_rows);
    columns = plan.resized_columns;
    rows = plan.resized_rows;
  }
  if (std::string violation = check_invariants(chunked, columns, rows); !violation.empty()) {
    return violation + " at the end";
  }
  // However the output was cut, the result is the same as feeding it at once.
  TerminalScreen whole(plan.columns, plan.rows, plan.history);
  whole.feed(stream.first(resize_at));
  whole.resize(plan.resized_columns, plan.resized_rows);
  whole.feed(stream.subspan(resize_at));
  if (!same_screen(chunked, whole)) return "chunked and whole feeding differ";
  return exercise_reading(chunked);
}

}  // namespace remote::vt::testing
