// Reading the screen back: the history and the view scrolled into it, resizing, and the
// selection with its text.

#include <algorithm>
#include <cstring>

#include "vt/terminal_screen.h"

namespace remote::vt {

namespace {

// Characters that belong to a word besides letters and digits, so that a double click
// takes a whole path, URL, address or host:port.
constexpr std::u32string_view kWordPunctuation = U"_-./~:@+%#?=&";

// Runs of the same class are selected together by a double click.
enum class CharClass { Blank, Word, Other };

// Blanks are the space and the no-break space. Every code point from 0x80 up counts as part of a
// word, and so do ASCII letters, digits and the characters in kWordPunctuation. Anything else is
// Other, so "a/b" is one run while "a(b" splits at the parenthesis.
CharClass classify(char32_t ch) {
  if (ch == U' ' || ch == U'\u00A0') return CharClass::Blank;
  if (ch >= 0x80) return CharClass::Word;
  if ((ch >= U'0' && ch <= U'9') || (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z')) return CharClass::Word;
  return kWordPunctuation.find(ch) != std::u32string_view::npos ? CharClass::Word : CharClass::Other;
}

}  // namespace

// --- History and view -------------------------------------------------------------------

RowView TerminalScreen::history_row(std::size_t index) const {
  // The last decoding row belongs to history_row; the others to the view's rows.
  char32_t* chars = decoded_chars_.data() + rows_ * columns_;
  // The buffers hold rows_ + 1 rows, and the one past the view's rows is reserved for this call.
  // The returned view stays valid only until the next history_row call overwrites it.
  CellStyle* styles = decoded_styles_.data() + rows_ * columns_;
  history_.read(index, chars, styles, columns_);
  return {chars, styles, columns_};
}

void TerminalScreen::set_view_offset(std::size_t rows) {
  // On the alternate screen the view is pinned to the live screen. Otherwise the offset is clamped
  // to the history size, so asking for 80 rows with 50 saved gives 50.
  view_offset_ = modes_.alternate_screen ? 0 : std::min(rows, history_.size());
}

void TerminalScreen::scroll_view(std::ptrdiff_t rows) {
  // The sum is taken signed so that scrolling down past the live screen clamps at 0 instead of
  // wrapping. For example, an offset of 3 plus -5 gives -2, which becomes 0.
  const auto now = static_cast<std::ptrdiff_t>(view_offset_);
  set_view_offset(static_cast<std::size_t>(std::max<std::ptrdiff_t>(now + rows, 0)));
}

void TerminalScreen::view_follows_history(std::size_t pushed) {
  // While scrolled back, rows pushed into the history raise the offset so the same text stays in
  // view. At offset 0 the view keeps following the live screen.
  if (view_offset_ != 0) view_offset_ = std::min(view_offset_ + pushed, history_.size());
}

RowView TerminalScreen::view_row(std::size_t index) const {
  // With an offset of 2, view rows 0 and 1 are the newest two history rows and view row 2 is
  // screen row 0. Each history row decodes into its own slot, so one pass over the view does not
  // clobber earlier rows.
  if (index >= view_offset_) return row(index - view_offset_);
  char32_t* chars = decoded_chars_.data() + index * columns_;
  CellStyle* styles = decoded_styles_.data() + index * columns_;
  history_.read(history_.size() - view_offset_ + index, chars, styles, columns_);
  return {chars, styles, columns_};
}

bool TerminalScreen::view_row_wrapped(std::size_t index) const {
  if (index >= view_offset_) return row_wrapped(index - view_offset_);
  return history_.wrapped(history_.size() - view_offset_ + index);
}

TextPoint TerminalScreen::view_point(std::size_t column, std::size_t row) const {
  // The position is clamped to the screen and then turned into an absolute line and column.
  return {view_top_line() + std::min(row, rows_ - 1), std::min(column, columns_ - 1)};
}

// --- Resizing ---------------------------------------------------------------------------

// Builds `g` anew at the new size from its old rows: `dropped_top` rows leave at the top
// (into the history for the main screen) and, on the main screen, `pulled` rows come back
// from the history above the rest.
TerminalScreen::RowShift TerminalScreen::resize_grid(Grid& g, bool main, std::size_t cursor_row,
                                                     std::size_t new_columns, std::size_t new_rows) {
  RowShift shift;
  std::size_t kept = rows_;
  // When shrinking, blank rows below the cursor are dropped from the bottom first, and only the
  // rest leave at the top. For example, going from 24 to 20 rows with the cursor on row 10 and the
  // bottom three rows blank gives blank_below = 3 and dropped_top = 1.
  if (new_rows < rows_) {
    // Blank rows below the cursor give way before any text does.
    const std::size_t excess = rows_ - new_rows;
    std::size_t blank_below = 0;
    for (std::size_t r = rows_; r-- > cursor_row + 1 && blank_below < excess;) {
      // The count stops at the first row holding text, so blank rows above that text are never
      // taken.
      if (g.info[g.slot(r)].extent != 0) break;
      ++blank_below;
    }
    shift.dropped_top = excess - blank_below;
    kept = new_rows;
    if (main) {
      // The rows are pushed before the grid is rebuilt, because push_to_history reads them from
      // main_.
      for (std::size_t r = 0; r < shift.dropped_top; ++r) push_to_history(r);
      view_follows_history(shift.dropped_top);
    }
  } else if (main) {
    // When growing, up to the added rows come back from the newest history. Going from 24 to 30
    // rows with 4 rows saved pulls 4.
    shift.pulled = std::min(new_rows - rows_, history_.size());
  }

  // The new grid starts with top at 0, so logical row i is slot i.
  Grid fresh;
  fresh.reset(new_columns, new_rows);
  const std::size_t width = std::min(columns_, new_columns);
  for (std::size_t i = 0; i < shift.pulled; ++i) {
    // The oldest pulled row lands at the top, which keeps the text in order.
    const std::size_t index = history_.size() - shift.pulled + i;
    history_.read(index, fresh.chars.data() + i * new_columns, fresh.styles.data() + i * new_columns, new_columns);
    RowInfo& info = fresh.info[i];
    // The read wrote every style, so painted equals extent. Only an empty row is uniform.
    info.extent = static_cast<std::uint16_t>(std::min(history_.length(index), new_columns));
    info.painted = info.extent;
    info.wrapped = history_.wrapped(index);
    info.uniform = info.extent == 0;
  }
  // Rows are popped only after all reads, because the indexes above are computed from the size
  // before popping.
  for (std::size_t i = 0; i < shift.pulled; ++i) history_.pop_newest();
  for (std::size_t i = 0; i < kept; ++i) {
    // g.slot maps through the old grid's rotation, and the rows dropped at the top are skipped.
    const std::size_t from = g.slot(shift.dropped_top + i);
    const std::size_t to = shift.pulled + i;
    // Only the narrower width is copied. On a wider screen the new columns keep the blanks from
    // reset.
    std::memcpy(fresh.chars.data() + to * new_columns, g.chars.data() + from * columns_, width * sizeof(char32_t));
    std::memcpy(static_cast<void*>(fresh.styles.data() + to * new_columns), g.styles.data() + from * columns_,
                width * sizeof(CellStyle));
    RowInfo info = g.info[from];
    info.extent = static_cast<std::uint16_t>(std::min<std::size_t>(info.extent, new_columns));
    info.painted = std::min(info.painted, info.extent);
    // No stale cells remain here, because resize settles both grids before this runs.
    info.stale = 0;
    fresh.info[to] = info;
  }
  g = std::move(fresh);
  return shift;
}

void TerminalScreen::resize(std::size_t columns, std::size_t rows) {
  columns = std::clamp<std::size_t>(columns, 1, kMaxColumns);
  rows = std::clamp<std::size_t>(rows, 1, kMaxRows);
  // An unchanged size returns early and keeps the selection.
  if (columns == columns_ && rows == rows_) return;
  selection_.reset();
  // Settling first blanks stale cells and writes pending styles, so resize_grid copies finished
  // rows.
  main_.settle_all();
  alternate_.settle_all();

  const bool alternate = modes_.alternate_screen;
  // The grid in use takes the live cursor row. The other grid takes its saved cursor's row
  // (saved_[0] for main, saved_[1] for alternate), or 0 when none is saved.
  const std::size_t main_cursor = alternate ? (saved_[0] ? saved_[0]->row : 0) : row_;
  const std::size_t alternate_cursor = alternate ? row_ : (saved_[1] ? saved_[1]->row : 0);
  const RowShift main_shift = resize_grid(main_, true, main_cursor, columns, rows);
  const RowShift alternate_shift = resize_grid(alternate_, false, alternate_cursor, columns, rows);

  // Cursors stay on their text; a cursor waiting to wrap at the old right edge of a wider
  // screen continues the same row instead.
  auto follow = [&](std::size_t& column, std::size_t& row, bool& pending, const RowShift& shift) {
    // A row that left at the top puts the cursor on row 0. For example, row 10 with one row
    // dropped becomes 9, and row 5 with 4 rows pulled becomes 9.
    row = row >= shift.dropped_top ? row - shift.dropped_top + shift.pulled : 0;
    row = std::min(row, rows - 1);
    // For example, when widening from 80 to 100 columns a cursor pending at column 79 moves to
    // column 80 with no wrap.
    if (pending && columns > columns_) {
      column = columns_;
      pending = false;
    } else if (column >= columns) {
      column = columns - 1;
      pending = false;
    }
  };
  // The live cursor follows the shift of the grid shown.
  follow(column_, row_, pending_wrap_, alternate ? alternate_shift : main_shift);
  for (std::size_t i = 0; i < saved_.size(); ++i) {
    if (saved_[i]) follow(saved_[i]->column, saved_[i]->row, saved_[i]->pending_wrap, i == 0 ? main_shift : alternate_shift);
  }

  // The old width is kept for reset_tab_stops. Narrowing only truncates tab_stops_ to one entry
  // per column.
  const std::size_t old_columns = columns_;
  columns_ = columns;
  rows_ = rows;
  reset_margins();
  if (columns_ > old_columns) {
    reset_tab_stops(old_columns);
  } else {
    tab_stops_.resize(columns_);
  }
  // The buffers have one row per view row plus the row used by history_row.
  decoded_chars_.assign((rows_ + 1) * columns_, U' ');
  decoded_styles_.assign((rows_ + 1) * columns_, CellStyle());
  // Pulling rows back may have shrunk the history below the offset.
  view_offset_ = std::min(view_offset_, history_.size());
}

// --- Selection --------------------------------------------------------------------------

RowView TerminalScreen::line_cells(std::uint64_t line) const {
  // Lines are absolute. A line before the screen indexes the history by subtracting dropped, so
  // callers must pass a kept line.
  const std::uint64_t first = first_screen_line();
  if (line >= first) return row(static_cast<std::size_t>(std::min<std::uint64_t>(line - first, rows_ - 1)));
  return history_row(static_cast<std::size_t>(line - history_.dropped()));
}

bool TerminalScreen::line_wrapped(std::uint64_t line) const {
  const std::uint64_t first = first_screen_line();
  if (line >= first) return row_wrapped(static_cast<std::size_t>(std::min<std::uint64_t>(line - first, rows_ - 1)));
  // Lines already dropped from the history count as not wrapped.
  if (line < history_.dropped()) return false;
  return history_.wrapped(static_cast<std::size_t>(line - history_.dropped()));
}

bool TerminalScreen::line_kept(std::uint64_t line) const {
  return line >= history_.dropped() && line <= last_line();
}

// The walk goes left while the class matches. At column 0 it continues on the previous line only
// when that line is kept, wrapped and ends in the same class, so a word broken by autowrap is
// taken whole.
TextPoint TerminalScreen::word_start(TextPoint at) const {
  const CharClass kind = classify(line_cells(at.line)[at.column].ch);
  while (true) {
    if (at.column > 0) {
      if (classify(line_cells(at.line)[at.column - 1].ch) != kind) return at;
      --at.column;
    } else if (at.line > 0 && line_kept(at.line - 1) && line_wrapped(at.line - 1) &&
               classify(line_cells(at.line - 1)[columns_ - 1].ch) == kind) {
      at = {at.line - 1, columns_ - 1};
    } else {
      return at;
    }
  }
}

TextPoint TerminalScreen::word_end(TextPoint at) const {
  // This mirrors word_start, crossing into the next line when this one wrapped. Lines before
  // last_line are always kept, so no check is needed.
  const CharClass kind = classify(line_cells(at.line)[at.column].ch);
  while (true) {
    if (at.column + 1 < columns_) {
      if (classify(line_cells(at.line)[at.column + 1].ch) != kind) return at;
      ++at.column;
    } else if (at.line < last_line() && line_wrapped(at.line) && classify(line_cells(at.line + 1)[0].ch) == kind) {
      at = {at.line + 1, 0};
    } else {
      return at;
    }
  }
}

void TerminalScreen::start_selection(TextPoint at, SelectionUnit unit) {
  // Anchor and head start equal, and moved starts false.
  at.column = std::min(at.column, columns_ - 1);
  selection_ = Selection{at, at, unit};
}

void TerminalScreen::extend_selection(TextPoint to) {
  if (!selection_) return;
  to.column = std::min(to.column, columns_ - 1);
  selection_->head = to;
  // Once set, moved stays set even if the head returns to the anchor.
  if (to != selection_->anchor) selection_->moved = true;
}

std::optional<SelectionRange> TerminalScreen::selection() const {
  // A single click in Cell mode selects nothing, while Word and Line selections exist from the
  // click.
  if (!selection_ || (selection_->unit == SelectionUnit::Cell && !selection_->moved)) return std::nullopt;
  TextPoint start = std::min(selection_->anchor, selection_->head);
  TextPoint end = std::max(selection_->anchor, selection_->head);
  // Ends that fell out of the history or off the screen are pulled back to what is kept.
  const std::uint64_t oldest = history_.dropped();
  if (end.line < oldest) return std::nullopt;
  if (start.line < oldest) start = {oldest, 0};
  if (end.line > last_line()) end = {last_line(), columns_ - 1};
  if (start > end) return std::nullopt;
  switch (selection_->unit) {
    case SelectionUnit::Cell:
      break;
    case SelectionUnit::Word:
      start = word_start(start);
      end = word_end(end);
      break;
    case SelectionUnit::Line:
      while (start.line > oldest && line_wrapped(start.line - 1)) --start.line;
      while (end.line < last_line() && line_wrapped(end.line)) ++end.line;
      start.column = 0;
      end.column = columns_ - 1;
      break;
  }
  return SelectionRange{start, end};
}

std::optional<std::pair<std::size_t, std::size_t>> TerminalScreen::selected_columns(std::size_t view_row) const {
  const auto range = selection();
  if (!range) return std::nullopt;
  const std::uint64_t line = view_top_line() + view_row;
  if (line < range->start.line || line > range->end.line) return std::nullopt;
  const std::size_t first = line == range->start.line ? range->start.column : 0;
  // end.column is inclusive, so one is added to make the range half-open.
  const std::size_t last = line == range->end.line ? range->end.column + 1 : columns_;
  return std::pair(first, std::min(last, columns_));
}

std::string TerminalScreen::selected_text() const {
  const auto range = selection();
  if (!range) return {};
  std::string text;
  for (std::uint64_t line = range->start.line; line <= range->end.line; ++line) {
    const RowView cells = line_cells(line);
    const std::size_t first = line == range->start.line ? range->start.column : 0;
    // The end is exclusive, clamped to the row's width.
    std::size_t end = line == range->end.line ? std::min(range->end.column + 1, columns_) : columns_;
    // A row that wrapped goes on in the next one: its blanks are text, and no line ends.
    // Other rows end at their last character that is not blank.
    const bool wrapped = line_wrapped(line);
    if (!wrapped) {
      std::size_t content = columns_;
      while (content > 0 && cells[content - 1].ch == U' ') --content;
      end = std::min(end, content);
    }
    for (std::size_t c = first; c < end; ++c) append_cell_text(cells[c].ch, text);
    // A newline goes between rows, but never after a wrapped row or after the last row.
    if (line != range->end.line && !wrapped) text += '\n';
  }
  return text;
}

}  // namespace remote::vt
