#pragma once
// The terminal an SSH session shows: what a program that was promised "xterm-256color"
// may draw with — the main and alternate screens, cursor, pen, scroll margins, modes, tab
// stops, character sets, the window title — the history of rows that scrolled off the
// main screen, a view scrolled back into it, and a selection over both. Used on one
// thread only.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/cell.h"
#include "vt/history.h"
#include "vt/modes.h"
#include "vt/parser.h"

namespace remote::vt {

// A place in the history and screen together: `line` counts every row that ever scrolled
// into the history (so it stays on its text while more output arrives), then the screen's
// rows follow.
struct TextPoint {
  std::uint64_t line = 0;
  std::size_t column = 0;
  friend constexpr auto operator<=>(const TextPoint&, const TextPoint&) = default;
};

enum class SelectionUnit : std::uint8_t {
  Cell,  // a drag
  Word,  // a double click
  Line,  // a triple click: whole lines, wrapped rows included
};

// Both ends inclusive, `start` before `end`.
struct SelectionRange {
  TextPoint start;
  TextPoint end;
  friend bool operator==(const SelectionRange&, const SelectionRange&) = default;
};

class TerminalScreen {
 public:
  static constexpr std::size_t kMaxColumns = History::kMaxRowCells;
  static constexpr std::size_t kMaxRows = 1024;
  static constexpr std::size_t kDefaultHistoryRows = 10'000;
  // A longer window title is cut at a character boundary.
  static constexpr std::size_t kMaxTitleBytes = 256;

  // Sizes are clamped to 1..kMaxColumns and 1..kMaxRows. All cells blank, cursor at (0, 0),
  // default pen and modes, no history.
  TerminalScreen(std::size_t columns, std::size_t rows, std::size_t history_rows = kDefaultHistoryRows);

  // Interprets one chunk of output. Never fails; a sequence or UTF-8 character cut off at
  // the end of the chunk is completed by the next one. Nothing is ever answered.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // Changes the size (clamped as in the constructor) without reflowing text. Rows leave or
  // join at the top: shrinking first drops blank rows below the cursor, then moves rows
  // from the top into the history; growing brings rows back from the history before it
  // adds blank ones. The cursor stays on its text, scroll margins are reset, new columns
  // get the default tab stops, the alternate screen changes too, the selection is cleared.
  void resize(std::size_t columns, std::size_t rows);

  std::size_t columns() const { return columns_; }
  std::size_t row_count() const { return rows_; }

  // The screen the program draws on now (main or alternate), top row 0. Valid until the
  // screen changes.
  RowView row(std::size_t index) const;
  // Whether row `index` continues on the next row because text wrapped there.
  bool row_wrapped(std::size_t index) const { return grid().info[grid().slot(index)].wrapped; }
  // A copy of the whole screen, top row first.
  std::vector<std::vector<TerminalCell>> rows() const;

  // (column, row). The column may equal the right margin + 1 (columns() without margins):
  // the pending-wrap position after a character was printed into the last column.
  std::pair<std::size_t, std::size_t> cursor() const {
    return {pending_wrap_ ? column_ + 1 : column_, row_};
  }
  // Whether the next printed character first wraps to the next line.
  bool pending_wrap() const { return pending_wrap_; }
  const TerminalModes& modes() const { return modes_; }
  CellStyle pen() const { return pen_; }
  // The scroll region, inclusive on all sides (the whole screen unless a program set one).
  struct Margins {
    std::size_t top = 0;
    std::size_t bottom = 0;
    std::size_t left = 0;
    std::size_t right = 0;
    friend bool operator==(const Margins&, const Margins&) = default;
  };
  Margins margins() const { return {top_margin_, bottom_margin_, left_margin_, right_margin_}; }

  const std::string& title() const { return title_; }
  // Increases whenever the program sets the title, so a reader can tell it changed.
  std::uint64_t title_generation() const { return title_generation_; }
  // How often the program rang the bell (BEL outside a control string).
  std::uint64_t bells() const { return bells_; }

  // The RGB value a program gave indexed colour `index` (OSC 4), if it did.
  std::optional<std::uint32_t> palette_override(std::uint8_t index) const;
  std::uint64_t palette_generation() const { return palette_generation_; }

  // History: rows that scrolled off the top of the main screen, oldest first.
  std::size_t history_size() const { return history_.size(); }
  std::size_t history_limit() const { return history_.limit(); }
  // History row `index` (0 is the oldest) at the screen's width. Valid until the next call
  // of history_row, or until the screen changes.
  RowView history_row(std::size_t index) const;
  bool history_row_wrapped(std::size_t index) const { return history_.wrapped(index); }

  // The view: how many rows it is scrolled back from the live screen (0 = live). Kept on
  // the same text while output scrolls more rows into the history; 0 on the alternate
  // screen, which has no history.
  std::size_t view_offset() const { return view_offset_; }
  void set_view_offset(std::size_t rows);
  void scroll_view(std::ptrdiff_t rows);
  // Row `index` of what the view shows (history rows above the screen's). Valid until the
  // screen changes or the view moves.
  RowView view_row(std::size_t index) const;
  bool view_row_wrapped(std::size_t index) const;
  // The place under view cell (column, row), for selecting.
  TextPoint view_point(std::size_t column, std::size_t row) const;
  // The line number of the view's top row.
  std::uint64_t view_top_line() const { return first_screen_line() - view_offset_; }

  // Selection over the history and the screen. Starting anew replaces the old selection;
  // a word or line selection grows by whole words or lines as it is extended.
  void start_selection(TextPoint at, SelectionUnit unit);
  void extend_selection(TextPoint to);
  void clear_selection() { selection_.reset(); }
  std::optional<SelectionRange> selection() const;
  // The selected columns of view row `index` as [first, last), if any.
  std::optional<std::pair<std::size_t, std::size_t>> selected_columns(std::size_t view_row) const;
  // The selected text: rows joined with '\n' except where a row wrapped into the next,
  // trailing blanks of each line left out.
  std::string selected_text() const;

  // Where the parser stands between two feeds (for tests and diagnostics).
  const Parser& parser() const { return parser_; }

 private:
  friend struct ScreenSink;

  // What is known of one row, so that most output writes only the characters it prints:
  // - cells at and past `extent` read as blank (a space in the default style); while
  //   output is fed, those from `extent` up to `stale` may still hold old text;
  // - when `uniform`, every cell before `extent` has `style`, and the style plane is
  //   written only before `painted` (otherwise `painted` equals `extent`).
  // A row is brought up to date ("settled") when it is read.
  struct RowInfo {
    CellStyle style;
    std::uint16_t extent = 0;
    std::uint16_t stale = 0;
    std::uint16_t painted = 0;
    bool wrapped = false;
    bool uniform = true;
  };

  // One screen's cells: rows of characters and styles in two planes, with the rows as a
  // ring starting at `top`, so a full-screen scroll moves one index instead of the cells.
  struct Grid {
    std::size_t columns = 0;
    std::size_t rows = 0;
    std::size_t top = 0;
    std::vector<char32_t> chars;
    std::vector<CellStyle> styles;
    std::vector<RowInfo> info;

    void reset(std::size_t columns, std::size_t rows);
    std::size_t slot(std::size_t row) const {
      std::size_t physical = top + row;
      return physical >= rows ? physical - rows : physical;
    }
    char32_t* chars_at(std::size_t slot) { return chars.data() + slot * columns; }
    CellStyle* styles_at(std::size_t slot) { return styles.data() + slot * columns; }
    // Writes what a row's info says into its planes.
    void settle(std::size_t slot);
    void settle_all();
    // Blanks the stale cells of a row before `end`.
    void clear_stale(std::size_t slot, std::size_t end);
    // Writes cells [first, end) of a row in `style` (characters already stored).
    void write_styles(std::size_t slot, std::size_t first, std::size_t end, CellStyle style);
  };

  enum class Charset : std::uint8_t { Ascii, DecGraphics, British };

  // What DECSC saves and DECRC restores.
  struct SavedCursor {
    std::size_t column = 0;
    std::size_t row = 0;
    bool pending_wrap = false;
    bool origin = false;
    CellStyle pen;
    std::array<Charset, 4> charsets{};
    std::uint8_t gl = 0;
  };

  Grid& grid() { return modes_.alternate_screen ? alternate_ : main_; }
  const Grid& grid() const { return modes_.alternate_screen ? alternate_ : main_; }
  // Reading settles rows, which changes how they are stored but not what they hold.
  Grid& grid_for_reading() const { return modes_.alternate_screen ? alternate_ : main_; }
  std::uint64_t first_screen_line() const { return history_.dropped() + history_.size(); }

  // Text.
  template <class Char>
  void print_text(const Char* text, std::size_t count);
  template <class Char>
  void print_wrapping(const Char* text, std::size_t count);
  template <class Char>
  void print_translated(const Char* text, std::size_t count);
  template <class Char>
  void store(std::size_t row, std::size_t column, const Char* text, std::size_t count);
  void print_chars(const char32_t* text, std::size_t count);
  void combine(char32_t mark);
  void print(char32_t ch) { print_run(std::span<const char32_t>(&ch, 1)); }
  // Out of line, so the parser's text loop keeps its batch in registers.
  [[gnu::noinline]] void print_ascii(std::string_view run);
  [[gnu::noinline]] void print_run(std::span<const char32_t> run);
  void repeat_last(std::size_t count);
  void wrap_line();
  static char32_t translate(Charset set, char32_t ch);
  void update_translating() { translating_ = charsets_[gl_] != Charset::Ascii || single_shift_ != 0; }
  void designate(std::size_t set, char final_byte);

  // Cursor.
  [[gnu::noinline]] void execute(std::uint8_t byte);
  std::size_t right_limit() const;
  void carriage_return();
  void index();
  void reverse_index();
  void cursor_up(std::size_t count);
  void cursor_down(std::size_t count);
  void cursor_forward(std::size_t count);
  void cursor_back(std::size_t count);
  void cursor_to_column(std::size_t column);
  void cursor_to_row(std::size_t row);
  void cursor_to(std::size_t column, std::size_t row);
  void tab_forward(std::size_t count);
  void tab_backward(std::size_t count);
  void set_tab_stop();
  void clear_tab_stops(std::uint16_t mode);
  void reset_tab_stops(std::size_t from);

  // Scrolling.
  void scroll_up(std::size_t top, std::size_t bottom, std::size_t count, bool keep);
  void scroll_down(std::size_t top, std::size_t bottom, std::size_t count);
  void push_to_history(std::size_t row);
  void move_rows(std::size_t to, std::size_t from, std::size_t count);
  void copy_row(std::size_t to, std::size_t from);
  void copy_cells(std::size_t to, std::size_t from);
  void view_follows_history(std::size_t pushed);

  // Erasing and editing.
  void erase(std::size_t row, std::size_t first, std::size_t end);
  void erase_rows(std::size_t first, std::size_t last);
  void erase_in_display(std::uint16_t mode);
  void erase_in_line(std::uint16_t mode);
  void erase_cells(std::size_t count);
  void blank_row(Grid& grid, std::size_t row, CellStyle style);
  void shift_right(std::size_t row, std::size_t column, std::size_t limit, std::size_t count);
  void insert_cells(std::size_t count);
  void delete_cells(std::size_t count);
  void insert_lines(std::size_t count);
  void delete_lines(std::size_t count);
  void fill_alignment_pattern();
  void recompute_extent(std::size_t row);

  // Modes and state.
  void set_private_mode(std::uint16_t mode, bool on);
  void set_ansi_mode(std::uint16_t mode, bool on);
  void switch_screen(bool alternate);
  void save_cursor();
  void restore_cursor();
  void reset_margins();
  void forget_wrap_off_the_margins();
  void set_vertical_margins(std::size_t top, std::size_t bottom);
  void set_horizontal_margins(std::size_t left, std::size_t right);
  void set_cursor_style(std::uint16_t style);
  void soft_reset();
  void full_reset();
  void set_title(std::string_view title);
  void window_operation(const Parameters& params);
  void set_palette(std::span<const std::string_view> fields);
  void reset_palette(std::span<const std::string_view> fields);

  // Resizing.
  struct RowShift {
    std::size_t dropped_top = 0;
    std::size_t pulled = 0;
  };
  RowShift resize_grid(Grid& grid, bool main, std::size_t cursor_row, std::size_t new_columns,
                       std::size_t new_rows);

  // Selection.
  RowView line_cells(std::uint64_t line) const;
  bool line_wrapped(std::uint64_t line) const;
  bool line_kept(std::uint64_t line) const;
  std::uint64_t last_line() const { return first_screen_line() + rows_ - 1; }
  TextPoint word_start(TextPoint at) const;
  TextPoint word_end(TextPoint at) const;

  std::size_t columns_;
  std::size_t rows_;
  mutable Grid main_;
  mutable Grid alternate_;
  History history_;

  std::size_t column_ = 0;
  std::size_t row_ = 0;
  bool pending_wrap_ = false;
  CellStyle pen_;
  char32_t last_printed_ = 0;
  TerminalModes modes_;

  // Scroll margins, inclusive.
  std::size_t top_margin_ = 0;
  std::size_t bottom_margin_ = 0;
  std::size_t left_margin_ = 0;
  std::size_t right_margin_ = 0;

  std::vector<bool> tab_stops_;
  std::array<Charset, 4> charsets_{};
  std::uint8_t gl_ = 0;            // the set in use: G0..G3
  std::uint8_t single_shift_ = 0;  // 2 or 3 for the next character only
  // Whether printed text goes through a character set other than ASCII.
  bool translating_ = false;
  // The main and the alternate screen each keep their own saved cursor.
  std::array<std::optional<SavedCursor>, 2> saved_;

  std::string title_;
  std::uint64_t title_generation_ = 0;
  std::uint64_t bells_ = 0;
  std::vector<std::string> title_stack_;
  std::array<std::uint32_t, 256> palette_{};
  std::bitset<256> palette_set_;
  std::uint64_t palette_generation_ = 0;

  std::size_t view_offset_ = 0;
  struct Selection {
    TextPoint anchor;
    TextPoint head;
    SelectionUnit unit = SelectionUnit::Cell;
    // A click that never left its cell selects nothing; by words or lines it selects one.
    bool moved = false;
  };
  std::optional<Selection> selection_;

  // Decoded history rows handed out by history_row and view_row: one row per view row,
  // plus one for history_row.
  mutable std::vector<char32_t> decoded_chars_;
  mutable std::vector<CellStyle> decoded_styles_;

  Parser parser_;
};

}  // namespace remote::vt
