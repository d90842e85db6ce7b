// Changing the size of a screen: which rows stay, where the cursor goes, what resets.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "screen_invariants.h"
#include "vt/terminal_screen.h"
#include "vt_test_support.h"

namespace remote::vt {
namespace {

using testing::history_text;
using testing::screen_text;
using Cursor = std::pair<std::size_t, std::size_t>;

struct ResizeCase {
  const char* name;
  std::pair<std::size_t, std::size_t> from;  // columns, rows
  std::string before;
  std::pair<std::size_t, std::size_t> to;
  std::string after;  // fed after the resize
  std::vector<std::string> text;
  std::vector<std::string> history;
  Cursor cursor;
};

const std::vector<ResizeCase> kResizeCases = {
    // Fewer rows: blank rows below the cursor go first, then rows leave at the top into the
    // history.
    {"full screen keeps its bottom rows", {5, 4}, "a\r\nb\r\nc\r\nd", {5, 2}, "", {"c", "d"}, {"a", "b"}, {1, 1}},
    {"blank rows below the cursor go first", {5, 4}, "a\r\nb", {5, 2}, "", {"a", "b"}, {}, {1, 1}},
    {"then rows from the top", {5, 4}, "a\r\nb\r\nc", {5, 2}, "", {"b", "c"}, {"a"}, {1, 1}},
    {"text below the cursor keeps the bottom rows", {5, 4}, "a\x1b[4;1Hz\x1b[H", {5, 2}, "", {"", "z"}, {"a", ""},
     {0, 0}},
    // More rows: rows come back from the history, then blank rows are added.
    {"rows come back from the history", {5, 2}, "a\r\nb\r\nc\r\nd", {5, 4}, "", {"a", "b", "c", "d"}, {}, {1, 3}},
    {"then blank rows at the bottom", {5, 2}, "a\r\nb\r\nc", {5, 5}, "", {"a", "b", "c", "", ""}, {}, {1, 2}},
    // Columns: rows are cut or padded, never reflowed.
    {"narrower cuts rows", {5, 2}, "abcde\r\nfg", {3, 2}, "", {"abc", "fg"}, {}, {2, 1}},
    {"narrower clamps the cursor", {5, 2}, "abcd", {3, 2}, "X", {"abX", ""}, {}, {3, 0}},
    {"narrower forgets a pending wrap", {5, 2}, "abcde", {3, 2}, "X", {"abX", ""}, {}, {3, 0}},
    {"wider continues a pending wrap on the row", {3, 2}, "abc", {5, 2}, "d", {"abcd", ""}, {}, {4, 0}},
    {"history rows read at the new width", {5, 2}, "abcde\r\nf\r\n", {3, 2}, "", {"f", ""}, {"abc"}, {0, 1}},
    // Same width, fewer rows: a pending wrap stays.
    {"pending wrap kept", {5, 3}, "a\r\nabcde", {5, 2}, "X", {"abcde", "X"}, {"a"}, {1, 1}},
    // Tab stops: the old ones stay, new columns get the default ones.
    {"tab stops extended", {8, 1}, "\x1b[3g\x1b[3G\x1bH", {20, 1}, "\r\t\t\tX", {std::string(16, ' ') + "X"}, {}, {17, 0}},
    // The alternate screen changes with the main one; each keeps its own cursor.
    {"alternate screen resized", {5, 3}, "main\x1b[?1049h\x1b[Halt", {3, 2}, "", {"alt", ""}, {}, {2, 0}},
    {"main screen resized behind it", {5, 3}, "main\x1b[?1049h\x1b[Halt", {3, 2}, "\x1b[?1049l", {"mai", ""}, {},
     {2, 0}},
};

TEST(Resize, Table) {
  for (const ResizeCase& c : kResizeCases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(c.from.first, c.from.second, 100);
    screen.feed(c.before);
    screen.resize(c.to.first, c.to.second);
    EXPECT_EQ(testing::check_invariants(screen, c.to.first, c.to.second), "");
    screen.feed(c.after);
    EXPECT_EQ(screen_text(screen), c.text);
    EXPECT_EQ(history_text(screen), c.history);
    EXPECT_EQ(screen.cursor(), c.cursor);
    EXPECT_EQ(testing::check_invariants(screen, c.to.first, c.to.second), "");
  }
}

// Screen rows are cut to the new width; history rows keep all their text and show more of
// it again when the screen grows.
TEST(Resize, HistoryKeepsWhatANarrowerScreenCuts) {
  TerminalScreen screen(5, 2, 100);
  screen.feed("abcde\r\nvwxyz\r\n");
  screen.resize(3, 2);
  EXPECT_EQ(history_text(screen), std::vector<std::string>{"abc"});
  EXPECT_EQ(screen_text(screen), (std::vector<std::string>{"vwx", ""}));
  screen.resize(5, 2);
  EXPECT_EQ(history_text(screen), std::vector<std::string>{"abcde"});
  EXPECT_EQ(screen_text(screen), (std::vector<std::string>{"vwx", ""}));
}

TEST(Resize, ResetsMarginsAndSelectionAndClampsTheView) {
  TerminalScreen screen(10, 4, 100);
  screen.feed("\x1b[?69h\x1b[2;3r\x1b[2;5s" "a\r\nb\r\nc\r\nd\r\ne\r\nf");
  screen.start_selection({0, 0}, SelectionUnit::Cell);
  screen.extend_selection({1, 2});
  screen.set_view_offset(2);
  screen.resize(12, 6);
  EXPECT_EQ(screen.margins(), (TerminalScreen::Margins{0, 5, 0, 11}));
  EXPECT_TRUE(screen.modes().left_right_margins);
  EXPECT_FALSE(screen.selection());
  EXPECT_LE(screen.view_offset(), screen.history_size());
  EXPECT_EQ(testing::check_invariants(screen, 12, 6), "");
}

TEST(Resize, AnySizeIsSafe) {
  TerminalScreen screen(80, 24, 50);
  const std::string output = "\x1b[1;31mcolour\x1b[0m text\r\n\x1b[2;20r\x1b[5;5H\x1b[?1049hxyz\x1b[?1049l";
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0},       {1, 1},     {1, 1000},   {1000, 1},
                                                       {2000, 2000}, {80, 24},   {20, 5},     {3, 200}};
  for (const auto& [columns, rows] : sizes) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    screen.resize(columns, rows);
    screen.feed(output);
    screen.feed(std::string(3000, 'x'));
    const std::size_t c = std::clamp<std::size_t>(columns, 1, TerminalScreen::kMaxColumns);
    const std::size_t r = std::clamp<std::size_t>(rows, 1, TerminalScreen::kMaxRows);
    EXPECT_EQ(testing::check_invariants(screen, c, r), "");
  }
}

}  // namespace
}  // namespace remote::vt
