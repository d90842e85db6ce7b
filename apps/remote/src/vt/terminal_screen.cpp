// The screen's hot half: the parser's callbacks, printing, cursor movement, scrolling,
// erasing and editing. Modes, resets and the title are in screen_state.cpp; the history
// view, resizing and the selection in screen_view.cpp.

#include "vt/terminal_screen.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "vt/screen_ops.h"
#include "vt/unicode.h"

namespace remote::vt {

namespace {

// A count parameter where 0 and a missing parameter both mean 1.
std::size_t count_or_one(const Parameters& params, std::size_t index) {
  const std::uint16_t value = params.first(index);
  return value == 0 ? 1 : value;
}

// The 256-colour forms after 38, 48 or 58: "5;n" or "2;r;g;b" as parameters of their own,
// or ":5:n", ":2::r:g:b" and ":2:r:g:b" as sub-parameters. Sets `colour` when the form is
// complete and in range; returns how many of the following parameters it used.
inline std::size_t extended_colour(const Parameters& params, std::size_t at, TerminalColor& colour, bool& valid) {
  valid = false;
  auto in_range = [](std::uint16_t v) { return v <= 255; };
  auto byte = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  if (params.length(at) > 1) {
    const std::span<const std::uint16_t> values = params[at];
    if (values[1] == 5 && values.size() >= 3 && in_range(values[2])) {
      colour = TerminalColor::indexed(byte(values[2]));
      valid = true;
    } else if (values[1] == 2 && values.size() >= 5) {
      const std::size_t first = values.size() >= 6 ? 3 : 2;
      if (in_range(values[first]) && in_range(values[first + 1]) && in_range(values[first + 2])) {
        colour = TerminalColor::rgb(byte(values[first]), byte(values[first + 1]), byte(values[first + 2]));
        valid = true;
      }
    }
    return 0;
  }
  const std::size_t left = params.size() - at - 1;
  if (left == 0) return 0;
  const std::uint16_t kind = params.first(at + 1);
  if (kind == 5) {
    if (left < 2) return left;
    const std::uint16_t index = params.first(at + 2);
    if (in_range(index)) {
      colour = TerminalColor::indexed(byte(index));
      valid = true;
    }
    return 2;
  }
  if (kind == 2) {
    if (left < 4) return left;
    const std::uint16_t r = params.first(at + 2), g = params.first(at + 3), b = params.first(at + 4);
    if (in_range(r) && in_range(g) && in_range(b)) {
      colour = TerminalColor::rgb(byte(r), byte(g), byte(b));
      valid = true;
    }
    return 4;
  }
  return 1;
}

}  // namespace

// What the parser's callbacks do to the screen. Nothing is ever answered: requests for
// reports are consumed like any other sequence the screen does not act on.
struct ScreenSink : IgnoringSink {
  TerminalScreen& screen;

  void print(char32_t ch) { screen.print(ch); }
  void print_ascii(std::string_view run) { screen.print_ascii(run); }
  void print_run(std::span<const char32_t> run) { screen.print_run(run); }

  void execute(std::uint8_t byte) { screen.execute(byte); }

  void csi_dispatch(const Parameters& params, std::string_view intermediates, bool, char final_byte) {
    if (intermediates.empty()) {
      csi(params, final_byte);
    } else if (intermediates == "?") {
      private_csi(params, final_byte);
    } else if (intermediates == " " && final_byte == 'q') {
      screen.set_cursor_style(params.first(0));
    } else if (intermediates == "!" && final_byte == 'p') {
      screen.soft_reset();
    }
  }

  void csi(const Parameters& params, char final_byte) {
    TerminalScreen& s = screen;
    // Most sequences in coloured output are SGR: decided before the table.
    if (final_byte == 'm') {
      select_graphic_rendition(params);
      return;
    }
    switch (final_byte) {
      case '@': s.insert_cells(count_or_one(params, 0)); break;
      case 'A': s.cursor_up(count_or_one(params, 0)); break;
      case 'B':
      case 'e': s.cursor_down(count_or_one(params, 0)); break;
      case 'C':
      case 'a': s.cursor_forward(count_or_one(params, 0)); break;
      case 'D': s.cursor_back(count_or_one(params, 0)); break;
      case 'E':
        s.cursor_down(count_or_one(params, 0));
        s.carriage_return();
        break;
      case 'F':
        s.cursor_up(count_or_one(params, 0));
        s.carriage_return();
        break;
      case 'G':
      case '`': s.cursor_to_column(count_or_one(params, 0) - 1); break;
      case 'H':
      case 'f': s.cursor_to(count_or_one(params, 1) - 1, count_or_one(params, 0) - 1); break;
      case 'I': s.tab_forward(count_or_one(params, 0)); break;
      case 'J': s.erase_in_display(params.first(0)); break;
      case 'K': s.erase_in_line(params.first(0)); break;
      case 'L': s.insert_lines(count_or_one(params, 0)); break;
      case 'M': s.delete_lines(count_or_one(params, 0)); break;
      case 'P': s.delete_cells(count_or_one(params, 0)); break;
      case 'S': s.scroll_up(s.top_margin_, s.bottom_margin_, count_or_one(params, 0), true); break;
      case 'T':
        // With more parameters this is a mouse highlight request, which is not supported.
        if (params.size() <= 1) s.scroll_down(s.top_margin_, s.bottom_margin_, count_or_one(params, 0));
        break;
      case 'X': s.erase_cells(count_or_one(params, 0)); break;
      case 'Z': s.tab_backward(count_or_one(params, 0)); break;
      case 'b': s.repeat_last(count_or_one(params, 0)); break;
      case 'd': s.cursor_to_row(count_or_one(params, 0) - 1); break;
      case 'g': s.clear_tab_stops(params.first(0)); break;
      case 'h':
      case 'l':
        for (std::size_t i = 0; i < params.size(); ++i) s.set_ansi_mode(params.first(i), final_byte == 'h');
        break;
      case 'r': s.set_vertical_margins(params.first(0), params.first(1)); break;
      case 's':
        if (s.modes_.left_right_margins) {
          s.set_horizontal_margins(params.first(0), params.first(1));
        } else {
          s.save_cursor();
        }
        break;
      case 't': s.window_operation(params); break;
      case 'u': s.restore_cursor(); break;
      default: break;
    }
  }

  void private_csi(const Parameters& params, char final_byte) {
    TerminalScreen& s = screen;
    switch (final_byte) {
      case 'h':
      case 'l':
        for (std::size_t i = 0; i < params.size(); ++i) s.set_private_mode(params.first(i), final_byte == 'h');
        break;
      // Selective erase: no cell is ever protected, so it erases like ED and EL.
      case 'J': s.erase_in_display(params.first(0)); break;
      case 'K': s.erase_in_line(params.first(0)); break;
      default: break;
    }
  }

  // SGR. The pen is kept in a local while the parameters are read.
  void select_graphic_rendition(const Parameters& params) {
    CellStyle pen = screen.pen_;
    const std::size_t count = params.size();
    if (count == 0) pen = CellStyle();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t code = params.first(i);
      // The common codes by comparison, which predicts better than a jump table.
      if (code == 0) {
        pen = CellStyle();
        continue;
      }
      if (static_cast<unsigned>(code - 30) < 8) {
        pen.set_foreground(TerminalColor::indexed(static_cast<std::uint8_t>(code - 30)));
        continue;
      }
      if (code == 1) {
        pen.set(attribute::kBold, true);
        continue;
      }
      switch (code) {
        case 0: pen = CellStyle(); break;
        case 1: pen.set(attribute::kBold, true); break;
        case 2: pen.set(attribute::kDim, true); break;
        case 3: pen.set(attribute::kItalic, true); break;
        // "4:0" is no underline; the other styles (double, curly, …) are drawn as one line.
        case 4: pen.set(attribute::kUnderline, params.length(i) < 2 || params[i][1] != 0); break;
        case 5:
        case 6: pen.set(attribute::kBlink, true); break;
        case 7: pen.set(attribute::kReverse, true); break;
        case 8: pen.set(attribute::kInvisible, true); break;
        case 9: pen.set(attribute::kStrike, true); break;
        case 21: pen.set(attribute::kUnderline, true); break;  // double underline
        case 22:
          pen.set(attribute::kBold, false);
          pen.set(attribute::kDim, false);
          break;
        case 23: pen.set(attribute::kItalic, false); break;
        case 24: pen.set(attribute::kUnderline, false); break;
        case 25: pen.set(attribute::kBlink, false); break;
        case 27: pen.set(attribute::kReverse, false); break;
        case 28: pen.set(attribute::kInvisible, false); break;
        case 29: pen.set(attribute::kStrike, false); break;
        case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
          pen.set_foreground(TerminalColor::indexed(static_cast<std::uint8_t>(code - 30)));
          break;
        case 39: pen.set_foreground(TerminalColor::default_color()); break;
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
          pen.set_background(TerminalColor::indexed(static_cast<std::uint8_t>(code - 40)));
          break;
        case 49: pen.set_background(TerminalColor::default_color()); break;
        case 90: case 91: case 92: case 93: case 94: case 95: case 96: case 97:
          pen.set_foreground(TerminalColor::indexed(static_cast<std::uint8_t>(code - 82)));
          break;
        case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107:
          pen.set_background(TerminalColor::indexed(static_cast<std::uint8_t>(code - 92)));
          break;
        case 38:
        case 48:
        case 58: {
          // 58 is the underline colour, which is not kept; its arguments are still skipped.
          TerminalColor colour;
          bool valid = false;
          i += extended_colour(params, i, colour, valid);
          if (valid && code == 38) pen.set_foreground(colour);
          if (valid && code == 48) pen.set_background(colour);
          break;
        }
        default: break;
      }
    }
    screen.pen_ = pen;
  }

  void esc_dispatch(std::string_view intermediates, bool, char final_byte) {
    TerminalScreen& s = screen;
    if (intermediates.empty()) {
      switch (final_byte) {
        case '7': s.save_cursor(); break;
        case '8': s.restore_cursor(); break;
        case 'D': s.index(); break;
        case 'E':
          s.index();
          s.carriage_return();
          break;
        case 'H': s.set_tab_stop(); break;
        case 'M': s.reverse_index(); break;
        case 'N':
          s.single_shift_ = 2;
          s.update_translating();
          break;
        case 'O':
          s.single_shift_ = 3;
          s.update_translating();
          break;
        case 'c': s.full_reset(); break;
        case 'n':
          s.gl_ = 2;
          s.update_translating();
          break;
        case 'o':
          s.gl_ = 3;
          s.update_translating();
          break;
        case '=': s.modes_.application_keypad = true; break;
        case '>': s.modes_.application_keypad = false; break;
        default: break;
      }
      return;
    }
    if (intermediates.size() != 1) return;
    switch (intermediates[0]) {
      case '(': s.designate(0, final_byte); break;
      case ')': s.designate(1, final_byte); break;
      case '*': s.designate(2, final_byte); break;
      case '+': s.designate(3, final_byte); break;
      case '#':
        if (final_byte == '8') s.fill_alignment_pattern();
        break;
      default: break;
    }
  }

  void osc_dispatch(std::span<const std::string_view> fields, OscTerminator) {
    if (fields.empty()) return;
    const std::string_view command = fields[0];
    if ((command == "0" || command == "2") && fields.size() >= 2) {
      // The title may itself hold ';': it is everything after the first field.
      const char* begin = fields[1].data();
      const char* end = fields.back().data() + fields.back().size();
      screen.set_title(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    } else if (command == "4") {
      screen.set_palette(fields.subspan(1));
    } else if (command == "104") {
      screen.reset_palette(fields.subspan(1));
    }
  }
};

TerminalScreen::TerminalScreen(std::size_t columns, std::size_t rows, std::size_t history_rows)
    : columns_(std::clamp<std::size_t>(columns, 1, kMaxColumns)),
      rows_(std::clamp<std::size_t>(rows, 1, kMaxRows)),
      history_(history_rows) {
  main_.reset(columns_, rows_);
  alternate_.reset(columns_, rows_);
  reset_margins();
  reset_tab_stops(0);
  decoded_chars_.assign((rows_ + 1) * columns_, U' ');
  decoded_styles_.assign((rows_ + 1) * columns_, CellStyle());
}

void TerminalScreen::Grid::reset(std::size_t new_columns, std::size_t new_rows) {
  columns = new_columns;
  rows = new_rows;
  top = 0;
  chars.assign(columns * rows, U' ');
  styles.assign(columns * rows, CellStyle());
  info.assign(rows, RowInfo{});
}

void TerminalScreen::Grid::clear_stale(std::size_t at, std::size_t end) {
  RowInfo& row = info[at];
  const std::size_t stop = std::min<std::size_t>(end, row.stale);
  if (stop > row.extent) ops::fill_blank(chars_at(at) + row.extent, styles_at(at) + row.extent, stop - row.extent, CellStyle());
  if (stop == row.stale) row.stale = 0;
}

void TerminalScreen::Grid::settle(std::size_t at) {
  RowInfo& row = info[at];
  if (row.painted < row.extent) {
    ops::fill_styles(styles_at(at) + row.painted, row.style, row.extent - row.painted);
    row.painted = row.extent;
  }
  if (row.stale > row.extent) clear_stale(at, row.stale);
  row.stale = 0;
}

void TerminalScreen::Grid::settle_all() {
  for (std::size_t at = 0; at < rows; ++at) settle(at);
}

// Cells [first, end) took `style`: a row printed in one style throughout writes no styles.
void TerminalScreen::Grid::write_styles(std::size_t at, std::size_t first, std::size_t end, CellStyle style) {
  RowInfo& row = info[at];
  if (first > row.extent && row.stale > row.extent) clear_stale(at, first);
  if (row.extent == 0) {
    // Cells before `first` are blanks in the default style.
    row.style = first == 0 ? style : CellStyle();
    row.uniform = true;
    row.painted = 0;
  }
  if (row.uniform && style == row.style && (first <= row.extent || style.is_default())) {
    row.painted = static_cast<std::uint16_t>(std::min<std::size_t>(row.painted, first));
  } else {
    if (row.painted < row.extent) ops::fill_styles(styles_at(at) + row.painted, row.style, row.extent - row.painted);
    ops::fill_styles(styles_at(at) + first, style, end - first);
    row.uniform = false;
    row.painted = static_cast<std::uint16_t>(std::max<std::size_t>(row.extent, end));
  }
  row.extent = static_cast<std::uint16_t>(std::max<std::size_t>(row.extent, end));
}

void TerminalScreen::feed(std::span<const std::uint8_t> bytes) {
  ScreenSink sink{{}, *this};
  parser_.feed(bytes, sink);
}

void TerminalScreen::feed(std::string_view bytes) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

RowView TerminalScreen::row(std::size_t index) const {
  Grid& g = grid_for_reading();
  const std::size_t slot = g.slot(index);
  g.settle(slot);
  return {g.chars_at(slot), g.styles_at(slot), columns_};
}

std::vector<std::vector<TerminalCell>> TerminalScreen::rows() const {
  std::vector<std::vector<TerminalCell>> result;
  result.reserve(rows_);
  for (std::size_t r = 0; r < rows_; ++r) {
    const RowView cells = row(r);
    result.emplace_back(cells.begin(), cells.end());
  }
  return result;
}

// --- Text -------------------------------------------------------------------------------

template <class Char>
inline void TerminalScreen::store(std::size_t row, std::size_t column, const Char* text, std::size_t count) {
  Grid& g = grid();
  const std::size_t slot = g.slot(row);
  RowInfo& info = g.info[slot];
  const auto end = static_cast<std::uint16_t>(column + count);
  // The common cases inline: text starting a row, text continuing a row in its one style
  // (no styles written), and text within a row of mixed styles.
  if (column <= info.extent) {
    if (info.extent == 0) {
      ops::store_chars(g.chars_at(slot), text, count);
      info.style = pen_;
      info.uniform = true;
      info.painted = 0;
      info.extent = end;
      return;
    }
    if (!info.uniform) {
      ops::store_cells(g.chars_at(slot) + column, g.styles_at(slot) + column, text, count, pen_);
      info.extent = std::max(info.extent, end);
      info.painted = info.extent;
      return;
    }
    if (info.style == pen_) {
      ops::store_chars(g.chars_at(slot) + column, text, count);
      info.painted = std::min(info.painted, static_cast<std::uint16_t>(column));
      info.extent = std::max(info.extent, end);
      return;
    }
  }
  ops::store_chars(g.chars_at(slot) + column, text, count);
  g.write_styles(slot, column, end, pen_);
}

// Text wraps at the right margin unless the cursor is already past it, then at the
// screen's edge.
std::size_t TerminalScreen::right_limit() const {
  return column_ <= right_margin_ ? right_margin_ + 1 : columns_;
}

void TerminalScreen::wrap_line() {
  Grid& g = grid();
  g.info[g.slot(row_)].wrapped = true;
  carriage_return();
  index();
}

// Text that ends before the right margin takes the short way; wrapping, insert mode and
// a pending wrap the long one. Text of characters may hold wide characters with their tails.
template <class Char>
inline void TerminalScreen::print_text(const Char* text, std::size_t count) {
  if (count == 0) return;
  if constexpr (sizeof(Char) == sizeof(char32_t)) {
    last_printed_ = text[count - 1] == kWideTail ? text[count - 2] : text[count - 1];
  } else {
    last_printed_ = static_cast<unsigned char>(text[count - 1]);
  }
  if (!pending_wrap_ && !modes_.insert && column_ + count < right_limit()) {
    store(row_, column_, text, count);
    column_ += count;
    return;
  }
  print_wrapping(text, count);
}

// A wide character never splits across rows: one that finds a single column left wraps
// first (leaving that column as it was), or without autowrap takes the last two columns.
// One that fits no row at all (a screen one column wide) is dropped.
template <class Char>
void TerminalScreen::print_wrapping(const Char* text, std::size_t count) {
  while (count != 0) {
    // A wrap that became due while autowrap was on waits for it: without it the character
    // replaces the last one.
    if (pending_wrap_ && modes_.autowrap) wrap_line();
    pending_wrap_ = false;
    const std::size_t limit = right_limit();
    std::size_t n = std::min(count, limit - column_);
    if constexpr (sizeof(Char) == sizeof(char32_t)) {
      if (n < count && text[n] == kWideTail && --n == 0) {
        const std::size_t line_start = column_ >= left_margin_ ? left_margin_ : 0;
        if (limit - line_start < 2) {
          text += 2;
          count -= 2;
          continue;
        }
        if (modes_.autowrap) {
          wrap_line();
          continue;
        }
        column_ = limit - 2;
        n = 2;
      }
    }
    if (modes_.insert) shift_right(row_, column_, limit, n);
    store(row_, column_, text, n);
    column_ += n;
    text += n;
    count -= n;
    if (column_ == limit) {
      // Without autowrap the cursor stays on the last column and the next character
      // replaces this one.
      column_ = limit - 1;
      pending_wrap_ = modes_.autowrap;
    }
  }
}

// Through the character set in use (DEC line drawing, British), a single shift applying
// to the first character only.
template <class Char>
void TerminalScreen::print_translated(const Char* text, std::size_t count) {
  constexpr std::size_t kBatch = 128;
  char32_t batch[kBatch];
  while (count != 0) {
    const std::size_t n = std::min(count, kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t set = single_shift_ != 0 ? single_shift_ : gl_;
      single_shift_ = 0;
      batch[i] = translate(charsets_[set], static_cast<std::make_unsigned_t<Char>>(text[i]));
    }
    update_translating();
    print_chars(batch, n);
    text += n;
    count -= n;
  }
}

// Characters of any width: runs of one-cell characters go as they are; otherwise the run is
// laid out as cells, a wide character taking its cell and the one beside it, and marks of no
// width join the character before them, so the cursor lands where the program that wrote
// them expects it.
void TerminalScreen::print_chars(const char32_t* text, std::size_t count) {
  std::size_t narrow = 0;
  while (narrow < count && unicode::width(text[narrow]) == 1) ++narrow;
  print_text(text, narrow);
  if (narrow == count) return;
  constexpr std::size_t kBatch = 128;
  char32_t cells[2 * kBatch];
  std::size_t n = 0;
  for (std::size_t i = narrow; i < count; ++i) {
    const unsigned width = unicode::width(text[i]);
    if (width == 0) [[unlikely]] {
      print_text(cells, n);
      n = 0;
      combine(text[i]);
      continue;
    }
    // The tail is written whatever the width and kept only by a wide character, so scripts
    // of both widths mixed cost no mispredicted branch.
    cells[n] = text[i];
    cells[n + 1] = kWideTail;
    n += width;
    if (n + 2 > std::size(cells)) [[unlikely]] {
      print_text(cells, n);
      n = 0;
    }
  }
  print_text(cells, n);
}

// A mark of no width changes the character just printed (left of the cursor, or under it
// while a wrap is pending) into the one they compose, where Unicode has one; otherwise it
// is left out, as a cell of its own would put every later character a column off.
void TerminalScreen::combine(char32_t mark) {
  if (column_ == 0 && !pending_wrap_) return;
  std::size_t column = pending_wrap_ ? column_ : column_ - 1;
  Grid& g = grid();
  const std::size_t slot = g.slot(row_);
  if (column >= g.info[slot].extent) return;
  char32_t* chars = g.chars_at(slot);
  if (chars[column] == kWideTail && column > 0) --column;
  if (const char32_t composed = unicode::compose(chars[column], mark); composed != 0) {
    chars[column] = composed;
    last_printed_ = composed;
  }
}

void TerminalScreen::print_ascii(std::string_view run) {
  if (translating_) {
    print_translated(run.data(), run.size());
  } else {
    print_text(run.data(), run.size());
  }
}

void TerminalScreen::print_run(std::span<const char32_t> run) {
  if (translating_) {
    print_translated(run.data(), run.size());
  } else {
    print_chars(run.data(), run.size());
  }
}

void TerminalScreen::repeat_last(std::size_t count) {
  if (last_printed_ == 0) return;
  constexpr std::size_t kBatch = 128;
  char32_t batch[kBatch];
  std::fill(batch, batch + kBatch, last_printed_);
  while (count != 0) {
    const std::size_t n = std::min(count, kBatch);
    print_chars(batch, n);
    count -= n;
  }
}

// --- Cursor -----------------------------------------------------------------------------

// The controls with an effect. Out of the parser's text loop, which it would otherwise
// crowd; the common ones first, by comparison, as a jump table here would be an indirect
// branch taken twice on every line.
void TerminalScreen::execute(std::uint8_t byte) {
  if (byte == 0x0A || byte == 0x0B || byte == 0x0C) {  // LF, VT, FF
    index();
    if (modes_.newline) carriage_return();
  } else if (byte == 0x0D) {  // CR
    carriage_return();
  } else if (byte == 0x08) {  // BS
    pending_wrap_ = false;
    if (column_ > 0 && column_ != left_margin_) --column_;
  } else if (byte == 0x09) {  // HT
    tab_forward(1);
  } else if (byte == 0x0E || byte == 0x0F) {  // SO, SI: G1 or G0 into use
    gl_ = byte == 0x0E ? 1 : 0;
    update_translating();
  } else if (byte == 0x07) {  // BEL
    ++bells_;
  }
}

void TerminalScreen::carriage_return() {
  pending_wrap_ = false;
  column_ = column_ >= left_margin_ ? left_margin_ : 0;
}

void TerminalScreen::index() {
  pending_wrap_ = false;
  if (row_ == bottom_margin_) {
    if (column_ >= left_margin_ && column_ <= right_margin_) scroll_up(top_margin_, bottom_margin_, 1, true);
  } else if (row_ + 1 < rows_) {
    ++row_;
  }
}

void TerminalScreen::reverse_index() {
  pending_wrap_ = false;
  if (row_ == top_margin_) {
    if (column_ >= left_margin_ && column_ <= right_margin_) scroll_down(top_margin_, bottom_margin_, 1);
  } else if (row_ > 0) {
    --row_;
  }
}

// Movements stop at a margin when they start inside it, else at the screen's edge.
void TerminalScreen::cursor_up(std::size_t n) {
  const std::size_t stop = row_ >= top_margin_ ? top_margin_ : 0;
  row_ = row_ - std::min(n, row_ - stop);
  pending_wrap_ = false;
}

void TerminalScreen::cursor_down(std::size_t n) {
  const std::size_t stop = row_ <= bottom_margin_ ? bottom_margin_ : rows_ - 1;
  row_ = row_ + std::min(n, stop - row_);
  pending_wrap_ = false;
}

void TerminalScreen::cursor_forward(std::size_t n) {
  const std::size_t stop = column_ <= right_margin_ ? right_margin_ : columns_ - 1;
  column_ = column_ + std::min(n, stop - column_);
  pending_wrap_ = false;
}

void TerminalScreen::cursor_back(std::size_t n) {
  const std::size_t stop = column_ >= left_margin_ ? left_margin_ : 0;
  column_ = column_ - std::min(n, column_ - stop);
  pending_wrap_ = false;
}

// Absolute positions count from the margins in origin mode and stay inside them.
void TerminalScreen::cursor_to_column(std::size_t column) {
  if (modes_.origin) {
    column_ = std::min(left_margin_ + std::min(column, columns_), right_margin_);
  } else {
    column_ = std::min(column, columns_ - 1);
  }
  pending_wrap_ = false;
}

void TerminalScreen::cursor_to_row(std::size_t row) {
  if (modes_.origin) {
    row_ = std::min(top_margin_ + std::min(row, rows_), bottom_margin_);
  } else {
    row_ = std::min(row, rows_ - 1);
  }
  pending_wrap_ = false;
}

void TerminalScreen::cursor_to(std::size_t column, std::size_t row) {
  cursor_to_column(column);
  cursor_to_row(row);
}

void TerminalScreen::tab_forward(std::size_t count) {
  const std::size_t stop = column_ <= right_margin_ ? right_margin_ : columns_ - 1;
  pending_wrap_ = false;
  while (count != 0 && column_ < stop) {
    ++column_;
    if (tab_stops_[column_]) --count;
  }
}

void TerminalScreen::tab_backward(std::size_t count) {
  const std::size_t stop = column_ >= left_margin_ ? left_margin_ : 0;
  pending_wrap_ = false;
  while (count != 0 && column_ > stop) {
    --column_;
    if (tab_stops_[column_]) --count;
  }
}

// --- Scrolling --------------------------------------------------------------------------

void TerminalScreen::push_to_history(std::size_t row) {
  const std::size_t slot = main_.slot(row);
  const RowInfo& info = main_.info[slot];
  history_.push(main_.chars_at(slot), main_.styles_at(slot), info.extent, info.wrapped, info.uniform, info.style);
}

void TerminalScreen::blank_row(Grid& g, std::size_t row, CellStyle style) {
  const std::size_t slot = g.slot(row);
  RowInfo& info = g.info[slot];
  if (style.is_default()) {
    // The old text is blanked when the row is next written or read.
    const std::uint16_t stale = std::max(info.stale, info.extent);
    info = RowInfo{};
    info.stale = stale;
  } else {
    ops::fill_blank(g.chars_at(slot), g.styles_at(slot), columns_, style);
    const auto all = static_cast<std::uint16_t>(columns_);
    info = RowInfo{style, all, 0, all, false, true};
  }
}

void TerminalScreen::copy_row(std::size_t to, std::size_t from) {
  Grid& g = grid();
  const std::size_t to_slot = g.slot(to);
  const std::size_t from_slot = g.slot(from);
  const RowInfo& source = g.info[from_slot];
  // Only the text is copied: what the target row held past it is stale from now on.
  std::memcpy(g.chars_at(to_slot), g.chars_at(from_slot), source.extent * sizeof(char32_t));
  std::memcpy(static_cast<void*>(g.styles_at(to_slot)), g.styles_at(from_slot), source.painted * sizeof(CellStyle));
  RowInfo copied = source;
  copied.stale = std::max({g.info[to_slot].stale, g.info[to_slot].extent, source.stale});
  g.info[to_slot] = copied;
}

void TerminalScreen::move_rows(std::size_t to, std::size_t from, std::size_t count) {
  if (to < from) {
    for (std::size_t i = 0; i < count; ++i) copy_row(to + i, from + i);
  } else {
    for (std::size_t i = count; i-- > 0;) copy_row(to + i, from + i);
  }
}

// Moves the rows of the region up by `count`, blank rows coming in at its bottom. Rows
// leaving the top of the main screen go to the history when `keep` says so.
void TerminalScreen::scroll_up(std::size_t top, std::size_t bottom, std::size_t count, bool keep) {
  const std::size_t height = bottom - top + 1;
  count = std::min(count, height);
  Grid& g = grid();
  const CellStyle fill = pen_.erased();
  if (left_margin_ != 0 || right_margin_ != columns_ - 1) {
    for (std::size_t r = top; r + count <= bottom; ++r) copy_cells(r, r + count);
    for (std::size_t r = bottom + 1 - count; r <= bottom; ++r) erase(r, left_margin_, right_margin_ + 1);
    return;
  }
  const bool to_history = keep && top == 0 && !modes_.alternate_screen;
  if (to_history) {
    for (std::size_t i = 0; i < count; ++i) push_to_history(i);
    view_follows_history(count);
  }
  if (height == rows_) {
    for (std::size_t i = 0; i < count; ++i) {
      g.top = g.top + 1 == rows_ ? 0 : g.top + 1;
      blank_row(g, rows_ - 1, fill);
    }
    return;
  }
  move_rows(top, top + count, height - count);
  for (std::size_t r = bottom + 1 - count; r <= bottom; ++r) blank_row(g, r, fill);
}

void TerminalScreen::scroll_down(std::size_t top, std::size_t bottom, std::size_t count) {
  const std::size_t height = bottom - top + 1;
  count = std::min(count, height);
  Grid& g = grid();
  const CellStyle fill = pen_.erased();
  if (left_margin_ != 0 || right_margin_ != columns_ - 1) {
    for (std::size_t r = bottom; r >= top + count; --r) copy_cells(r, r - count);
    for (std::size_t r = top; r < top + count; ++r) erase(r, left_margin_, right_margin_ + 1);
    return;
  }
  if (height == rows_) {
    for (std::size_t i = 0; i < count; ++i) {
      g.top = g.top == 0 ? rows_ - 1 : g.top - 1;
      blank_row(g, 0, fill);
    }
    return;
  }
  move_rows(top + count, top, height - count);
  for (std::size_t r = top; r < top + count; ++r) blank_row(g, r, fill);
}

// Between the left and right margins only: row `from`'s cells there replace row `to`'s.
void TerminalScreen::copy_cells(std::size_t to, std::size_t from) {
  Grid& g = grid();
  const std::size_t to_slot = g.slot(to);
  const std::size_t from_slot = g.slot(from);
  g.settle(to_slot);
  g.settle(from_slot);
  const std::size_t width = right_margin_ + 1 - left_margin_;
  std::memcpy(g.chars_at(to_slot) + left_margin_, g.chars_at(from_slot) + left_margin_, width * sizeof(char32_t));
  std::memcpy(static_cast<void*>(g.styles_at(to_slot) + left_margin_), g.styles_at(from_slot) + left_margin_,
              width * sizeof(CellStyle));
  g.info[to_slot].wrapped = false;
  recompute_extent(to);
}

// --- Erasing and editing ------------------------------------------------------------------

// Erases cells [first, end) of a row with the pen's background.
void TerminalScreen::erase(std::size_t row, std::size_t first, std::size_t end) {
  end = std::min(end, columns_);
  if (first >= end) return;
  Grid& g = grid();
  const std::size_t slot = g.slot(row);
  RowInfo& info = g.info[slot];
  const CellStyle style = pen_.erased();
  if (end == columns_) info.wrapped = false;
  if (style.is_default() && first >= info.extent) return;
  if (style.is_default() && end >= info.extent) {
    // Erased to the end of the text: the cells are blanked when next written or read.
    info.stale = std::max(info.stale, info.extent);
    info.extent = static_cast<std::uint16_t>(first);
    info.painted = std::min(info.painted, info.extent);
    if (info.extent == 0) info = RowInfo{CellStyle(), 0, info.stale, 0, info.wrapped, true};
    return;
  }
  g.settle(slot);
  ops::fill_blank(g.chars_at(slot) + first, g.styles_at(slot) + first, end - first, style);
  if (style.is_default()) {
    if (!info.style.is_default()) info.uniform = false;
    return;
  }
  const bool covers_all = first == 0 && end >= info.extent;
  info.uniform = covers_all || (info.uniform && info.style == style && first <= info.extent);
  if (covers_all) info.style = style;
  info.extent = static_cast<std::uint16_t>(std::max<std::size_t>(info.extent, end));
  info.painted = info.extent;
}

void TerminalScreen::erase_rows(std::size_t first, std::size_t last) {
  Grid& g = grid();
  const CellStyle fill = pen_.erased();
  for (std::size_t r = first; r <= last && r < rows_; ++r) blank_row(g, r, fill);
}

void TerminalScreen::erase_in_display(std::uint16_t mode) {
  switch (mode) {
    case 0:
      erase(row_, column_, columns_);
      if (row_ + 1 < rows_) erase_rows(row_ + 1, rows_ - 1);
      break;
    case 1:
      if (row_ > 0) erase_rows(0, row_ - 1);
      erase(row_, 0, column_ + 1);
      break;
    case 2:
      erase_rows(0, rows_ - 1);
      break;
    case 3:
      // The saved lines, not the screen.
      history_.clear();
      view_offset_ = 0;
      break;
    default:
      break;
  }
}

void TerminalScreen::erase_in_line(std::uint16_t mode) {
  switch (mode) {
    case 0: erase(row_, column_, columns_); break;
    case 1: erase(row_, 0, column_ + 1); break;
    case 2: erase(row_, 0, columns_); break;
    default: break;
  }
}

void TerminalScreen::erase_cells(std::size_t count) {
  erase(row_, column_, column_ + std::min(count, columns_));
}

// Cells [column, limit) of a row move right by `count`; those pushed past `limit` are
// lost and blanks come in.
void TerminalScreen::shift_right(std::size_t row, std::size_t column, std::size_t limit, std::size_t count) {
  count = std::min(count, limit - column);
  Grid& g = grid();
  const std::size_t slot = g.slot(row);
  if (column >= g.info[slot].extent && pen_.erased().is_default()) return;
  g.settle(slot);
  char32_t* chars = g.chars_at(slot);
  CellStyle* styles = g.styles_at(slot);
  const std::size_t kept = limit - column - count;
  std::memmove(chars + column + count, chars + column, kept * sizeof(char32_t));
  std::memmove(static_cast<void*>(styles + column + count), styles + column, kept * sizeof(CellStyle));
  ops::fill_blank(chars + column, styles + column, count, pen_.erased());
  recompute_extent(row);
}

void TerminalScreen::insert_cells(std::size_t count) {
  if (column_ < left_margin_ || column_ > right_margin_) return;
  shift_right(row_, column_, right_margin_ + 1, count);
}

void TerminalScreen::delete_cells(std::size_t count) {
  if (column_ < left_margin_ || column_ > right_margin_) return;
  const std::size_t limit = right_margin_ + 1;
  count = std::min(count, limit - column_);
  Grid& g = grid();
  const std::size_t slot = g.slot(row_);
  g.settle(slot);
  char32_t* chars = g.chars_at(slot);
  CellStyle* styles = g.styles_at(slot);
  const std::size_t kept = limit - column_ - count;
  std::memmove(chars + column_, chars + column_ + count, kept * sizeof(char32_t));
  std::memmove(static_cast<void*>(styles + column_), styles + column_ + count, kept * sizeof(CellStyle));
  ops::fill_blank(chars + limit - count, styles + limit - count, count, pen_.erased());
  recompute_extent(row_);
}

void TerminalScreen::insert_lines(std::size_t count) {
  if (row_ < top_margin_ || row_ > bottom_margin_ || column_ < left_margin_ || column_ > right_margin_) return;
  scroll_down(row_, bottom_margin_, count);
}

void TerminalScreen::delete_lines(std::size_t count) {
  if (row_ < top_margin_ || row_ > bottom_margin_ || column_ < left_margin_ || column_ > right_margin_) return;
  scroll_up(row_, bottom_margin_, count, false);
}

// After an edit of a settled row: `extent` just past its last cell that is not blank, and
// the row taken as having mixed styles.
void TerminalScreen::recompute_extent(std::size_t row) {
  Grid& g = grid();
  const std::size_t slot = g.slot(row);
  const char32_t* chars = g.chars_at(slot);
  const CellStyle* styles = g.styles_at(slot);
  std::size_t extent = columns_;
  while (extent > 0 && chars[extent - 1] == U' ' && styles[extent - 1].is_default()) --extent;
  RowInfo& info = g.info[slot];
  info.extent = static_cast<std::uint16_t>(extent);
  info.painted = info.extent;
  info.stale = 0;
  info.uniform = extent == 0;
  if (extent == 0) info.style = CellStyle();
}

}  // namespace remote::vt
