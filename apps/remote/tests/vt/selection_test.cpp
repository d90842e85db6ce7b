// Selecting text over the history and the screen, and the text a selection copies.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vt/terminal_screen.h"
#include "vt_test_support.h"

namespace remote::vt {
namespace {

struct SelectionCase {
  const char* name;
  std::size_t columns;
  std::string output;
  SelectionUnit unit;
  std::pair<std::size_t, std::size_t> from;  // view column, row
  std::pair<std::size_t, std::size_t> to;
  std::string text;
};

const std::vector<SelectionCase> kSelectionCases = {
    // Drags: both ends included, in either direction; hard lines lose their trailing blanks.
    {"drag across rows", 20, "hello world\r\nsecond line", SelectionUnit::Cell, {6, 0}, {5, 1}, "world\nsecond"},
    {"drag backwards", 20, "hello world\r\nsecond line", SelectionUnit::Cell, {5, 1}, {6, 0}, "world\nsecond"},
    {"drag within a row", 20, "hello world", SelectionUnit::Cell, {1, 0}, {3, 0}, "ell"},
    // A click that stays in its cell leaves nothing selected (nothing drawn, nothing copied).
    {"click without a drag", 20, "hello world", SelectionUnit::Cell, {4, 0}, {4, 0}, ""},
    {"drag over blank rows", 20, "a\r\n\r\n\r\nb", SelectionUnit::Cell, {0, 0}, {0, 3}, "a\n\n\nb"},
    {"drag past the end of the screen", 5, "ab\r\ncd", SelectionUnit::Cell, {0, 1}, {99, 99}, "cd\n\n"},
    // Rows that wrapped join without a line break and keep their blanks.
    {"wrapped rows join", 10, "0123456789abcdef\r\nnext", SelectionUnit::Cell, {0, 0}, {9, 2},
     "0123456789abcdef\nnext"},
    {"blanks of a wrapped row are text", 5, "ab   cd", SelectionUnit::Cell, {0, 0}, {4, 1}, "ab   cd"},
    // Double click: the run of one kind of character, across a wrap.
    {"word", 40, "ls -l /usr/local/bin:8080 foo", SelectionUnit::Word, {12, 0}, {12, 0}, "/usr/local/bin:8080"},
    {"word with an address", 40, "mail me@example.org now", SelectionUnit::Word, {9, 0}, {9, 0}, "me@example.org"},
    {"word runs of blanks", 40, "a    b", SelectionUnit::Word, {2, 0}, {2, 0}, "    "},
    {"word stops at brackets", 40, "f(abc)", SelectionUnit::Word, {3, 0}, {3, 0}, "abc"},
    {"word across a wrap", 10, "aaaa bbbbbbbbbb", SelectionUnit::Word, {2, 1}, {2, 1}, "bbbbbbbbbb"},
    {"words by dragging", 40, "one two three four", SelectionUnit::Word, {1, 0}, {9, 0}, "one two three"},
    {"non-ASCII words", 40, "caf\u00e9 \u4e2d\u6587 x", SelectionUnit::Word, {5, 0}, {5, 0}, "\u4e2d\u6587"},
    // Triple click: whole lines, every row of a wrapped line.
    {"line", 20, "first\r\nsecond line\r\nthird", SelectionUnit::Line, {3, 1}, {3, 1}, "second line"},
    {"line from its wrapped part", 10, "0123456789abcdef\r\nnext", SelectionUnit::Line, {2, 1}, {2, 1},
     "0123456789abcdef"},
    {"lines by dragging", 20, "first\r\nsecond\r\nthird", SelectionUnit::Line, {3, 0}, {0, 1}, "first\nsecond"},
};

TEST(Selection, Table) {
  for (const SelectionCase& c : kSelectionCases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(c.columns, 4, 100);
    screen.feed(c.output);
    screen.start_selection(screen.view_point(c.from.first, c.from.second), c.unit);
    screen.extend_selection(screen.view_point(c.to.first, c.to.second));
    EXPECT_EQ(screen.selected_text(), c.text);
  }
}

TEST(Selection, SpansTheHistoryAndStaysOnItsText) {
  TerminalScreen screen(10, 3, 100);
  for (int i = 1; i <= 6; ++i) screen.feed("line" + std::to_string(i) + "\r\n");
  // History: line1..line4; screen: line5, line6, "".
  screen.set_view_offset(3);
  EXPECT_EQ(testing::row_text(screen.view_row(0)), "line2");
  screen.start_selection(screen.view_point(0, 0), SelectionUnit::Line);
  screen.extend_selection(screen.view_point(0, 2));
  EXPECT_EQ(screen.selected_text(), "line2\nline3\nline4");
  // Which view rows are selected, and which columns of them.
  EXPECT_EQ(screen.selected_columns(0), (std::pair<std::size_t, std::size_t>(0, 10)));
  EXPECT_EQ(screen.selected_columns(2), (std::pair<std::size_t, std::size_t>(0, 10)));
  // More output scrolls the screen; the selection keeps its lines.
  screen.feed("line7\r\nline8\r\n");
  EXPECT_EQ(screen.selected_text(), "line2\nline3\nline4");
  screen.set_view_offset(0);
  EXPECT_FALSE(screen.selected_columns(0));
  // A selection reaching into rows the history dropped keeps what is left.
  TerminalScreen small(10, 2, 2);
  small.feed("a\r\nb\r\nc\r\n");  // history a, b
  small.set_view_offset(2);
  small.start_selection(small.view_point(0, 0), SelectionUnit::Cell);
  small.extend_selection(small.view_point(0, 1));
  EXPECT_EQ(small.selected_text(), "a\nb");
  small.feed("d\r\n");  // a dropped
  EXPECT_EQ(small.selected_text(), "b");
  small.feed("e\r\nf\r\n");  // b dropped too
  EXPECT_FALSE(small.selection());
  EXPECT_EQ(small.selected_text(), "");
}

TEST(Selection, PartialRowsAndClearing) {
  TerminalScreen screen(10, 3, 100);
  screen.feed("abcdefghij\r\nklm");
  screen.start_selection(screen.view_point(7, 0), SelectionUnit::Cell);
  screen.extend_selection(screen.view_point(1, 1));
  EXPECT_EQ(screen.selected_columns(0), (std::pair<std::size_t, std::size_t>(7, 10)));
  EXPECT_EQ(screen.selected_columns(1), (std::pair<std::size_t, std::size_t>(0, 2)));
  EXPECT_FALSE(screen.selected_columns(2));
  screen.clear_selection();
  EXPECT_FALSE(screen.selection());
  // A drag that comes back to where it started selects that one cell.
  screen.start_selection(screen.view_point(2, 0), SelectionUnit::Cell);
  EXPECT_FALSE(screen.selected_columns(0));
  screen.extend_selection(screen.view_point(5, 0));
  screen.extend_selection(screen.view_point(2, 0));
  EXPECT_EQ(screen.selected_columns(0), (std::pair<std::size_t, std::size_t>(2, 3)));
  EXPECT_EQ(screen.selected_text(), "c");
  // Switching screens or resizing leaves nothing selected.
  screen.start_selection({0, 0}, SelectionUnit::Cell);
  screen.extend_selection({0, 3});
  screen.feed("\x1b[?1049h");
  EXPECT_FALSE(screen.selection());
  screen.start_selection({0, 0}, SelectionUnit::Cell);
  screen.extend_selection({0, 3});
  screen.resize(12, 3);
  EXPECT_FALSE(screen.selection());
  // Extending without a start does nothing.
  screen.extend_selection({0, 5});
  EXPECT_FALSE(screen.selection());
}

}  // namespace
}  // namespace remote::vt
