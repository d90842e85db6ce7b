// The history of rows that scrolled off the main screen, and the view scrolled back into it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_invariants.h"
#include "vt/history.h"
#include "vt/terminal_screen.h"
#include "vt_test_support.h"

namespace remote::vt {
namespace {

using testing::history_text;
using testing::row_text;
using testing::screen_text;

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line" + std::to_string(i) + "\r\n";
  return out;
}

TEST(History, WhichScrollsKeepRows) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> history;
  };
  const std::string full = "a\r\nb\r\nc";
  const std::vector<Case> cases = {
      {"line feeds at the bottom", full + "\r\nd\r\ne", {"a", "b"}},
      {"wrapping at the bottom", "abcdefghijklmnopqrstu", {"abcde", "fghij"}},
      {"SU", full + "\x1b[2S", {"a", "b"}},
      {"IND and NEL", full + "\x1b" "D\x1b" "E", {"a", "b"}},
      {"region at the top keeps its rows", full + "\x1b[1;2r\x1b[2;1H\n\n", {"a", "b"}},
      {"region below the top keeps none", full + "\x1b[2;3r\x1b[3;1H\n\n", {}},
      {"side margins keep none", full + "\x1b[?69h\x1b[2;4s\x1b[3;2H\n", {}},
      {"DL keeps none", full + "\x1b[H\x1b[2M", {}},
      {"RI and SD keep none", full + "\x1b[H\x1bM\x1b[2T", {}},
      {"ED keeps none", full + "\x1b[2J", {}},
      {"the alternate screen keeps none", "\x1b[?1049h" + full + "\r\nd\r\ne", {}},
      {"ED 3 clears it", full + "\r\nd\r\ne\x1b[3J", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(5, 3);
    screen.feed(c.input);
    EXPECT_EQ(history_text(screen), c.history);
  }
}

TEST(History, KeepsTheNewestRowsUpToItsLimit) {
  TerminalScreen screen(10, 3, 4);
  screen.feed(numbered_lines(1, 10));
  // 10 lines and the empty row the cursor is on: 8 rows left the screen, 4 were kept.
  EXPECT_EQ(history_text(screen), (std::vector<std::string>{"line5", "line6", "line7", "line8"}));
  EXPECT_EQ(screen_text(screen), (std::vector<std::string>{"line9", "line10", ""}));
  EXPECT_EQ(screen.history_limit(), 4u);

  TerminalScreen none(10, 3, 0);
  none.feed(numbered_lines(1, 10));
  EXPECT_EQ(none.history_size(), 0u);
  none.set_view_offset(5);
  EXPECT_EQ(none.view_offset(), 0u);

  // The default keeps ten thousand rows, whatever has gone before.
  TerminalScreen big(80, 24);
  big.feed(numbered_lines(1, 25'000));
  ASSERT_EQ(big.history_size(), TerminalScreen::kDefaultHistoryRows);
  EXPECT_EQ(row_text(big.history_row(0)), "line14978");
  EXPECT_EQ(row_text(big.history_row(9'999)), "line24977");
}

// What a row holds comes back exactly: every style, characters of every width, wrapped
// rows, and rows wider or narrower than the screen reads them at.
TEST(History, RowsComeBackAsTheyWere) {
  TerminalScreen screen(12, 2, 100);
  const std::string rows =
      "plain ascii\r\n"
      "\x1b[1;31mred\x1b[0m and \x1b[44mblue\x1b[0m\r\n"
      "\x1b[38;2;1;2;3mrgb \u4e2d\u6587 \U0001F600\x1b[0m\r\n"
      "\x1b[7mwhole row reversed  \x1b[0m\r\n"
      "\x1b[45m\x1b[K\x1b[0m\r\n"
      "trailing   \r\n";
  screen.feed(rows);
  TerminalScreen reference(12, 100, 0);
  reference.feed(rows);
  ASSERT_GE(screen.history_size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const RowView kept = screen.history_row(i);
    const RowView shown = reference.row(i);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), shown.begin(), shown.end()));
    EXPECT_EQ(screen.history_row_wrapped(i), reference.row_wrapped(i));
  }
  // "whole row reversed  " is 20 cells on a 12-column screen: it wrapped once.
  EXPECT_TRUE(screen.history_row_wrapped(3));
  EXPECT_FALSE(screen.history_row_wrapped(4));
}

TEST(History, StoreRoundTripsAtAnyWidth) {
  History history(3);
  const std::u32string text = U"ab\u00e9\U0001F600 ";
  std::vector<CellStyle> styles(text.size());
  styles[1].set(attribute::kBold, true);
  styles[4].set_background(TerminalColor::indexed(2));
  history.push(text.data(), styles.data(), text.size(), true, false, CellStyle());
  history.push(U"xy", styles.data(), 2, false, true, styles[1]);
  std::vector<char32_t> chars(8);
  std::vector<CellStyle> read(8);
  history.read(0, chars.data(), read.data(), 8);
  EXPECT_EQ(std::u32string(chars.begin(), chars.end()), std::u32string(U"ab\u00e9\U0001F600    "));
  EXPECT_EQ(std::vector<CellStyle>(read.begin(), read.begin() + 5), styles);
  EXPECT_EQ(read[5], CellStyle());
  EXPECT_TRUE(history.wrapped(0));
  history.read(1, chars.data(), read.data(), 1);
  EXPECT_EQ(chars[0], U'x');
  EXPECT_EQ(read[0], styles[1]);
  // Dropping the oldest, taking the newest back, and clearing keep the line numbers going.
  history.push(U"1", styles.data(), 1, false, true, CellStyle());
  history.push(U"2", styles.data(), 1, false, true, CellStyle());
  EXPECT_EQ(history.size(), 3u);
  EXPECT_EQ(history.dropped(), 1u);
  history.pop_newest();
  EXPECT_EQ(history.size(), 2u);
  history.read(1, chars.data(), read.data(), 1);
  EXPECT_EQ(chars[0], U'1');
  history.clear();
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.dropped(), 3u);
}

// Many rows through a small history: blocks are reused, and what is read is always the
// newest rows in order.
TEST(History, ReusesItsBlocks) {
  History history(50);
  std::vector<CellStyle> styles(300);
  for (std::size_t i = 0; i < styles.size(); ++i) styles[i].set_foreground(TerminalColor::indexed(i % 7));
  for (int n = 0; n < 20'000; ++n) {
    std::u32string text = U"row " + std::u32string(static_cast<std::size_t>(n % 250), U'\u00e9');
    text += static_cast<char32_t>(U'0' + n % 10);
    history.push(text.data(), styles.data(), text.size(), n % 3 == 0, n % 2 == 0, CellStyle());
  }
  std::vector<char32_t> chars(300);
  std::vector<CellStyle> read(300);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const int n = 20'000 - 50 + static_cast<int>(i);
    history.read(i, chars.data(), read.data(), chars.size());
    ASSERT_EQ(chars[4 + static_cast<std::size_t>(n % 250)], static_cast<char32_t>(U'0' + n % 10)) << i;
    ASSERT_EQ(history.wrapped(i), n % 3 == 0);
    ASSERT_EQ(read[1], n % 2 == 0 ? CellStyle() : styles[1]);
  }
}

TEST(View, ScrollsBackAndStaysOnItsText) {
  TerminalScreen screen(10, 3, 100);
  screen.feed(numbered_lines(1, 6));  // history: line1..line4; screen: line5, line6, ""
  ASSERT_EQ(screen.history_size(), 4u);
  screen.set_view_offset(2);
  EXPECT_EQ(row_text(screen.view_row(0)), "line3");
  EXPECT_EQ(row_text(screen.view_row(1)), "line4");
  EXPECT_EQ(row_text(screen.view_row(2)), "line5");
  // More output: the view keeps showing the same lines.
  screen.feed(numbered_lines(7, 8));
  EXPECT_EQ(screen.view_offset(), 4u);
  EXPECT_EQ(row_text(screen.view_row(0)), "line3");
  // Past the oldest row the view stops; back to 0 it shows the screen.
  screen.scroll_view(100);
  EXPECT_EQ(screen.view_offset(), screen.history_size());
  EXPECT_EQ(row_text(screen.view_row(0)), "line1");
  screen.scroll_view(-1000);
  EXPECT_EQ(screen.view_offset(), 0u);
  EXPECT_EQ(row_text(screen.view_row(0)), row_text(screen.row(0)));
  // The alternate screen has no history to scroll into.
  screen.set_view_offset(2);
  screen.feed("\x1b[?1049h");
  EXPECT_EQ(screen.view_offset(), 0u);
  screen.set_view_offset(2);
  EXPECT_EQ(screen.view_offset(), 0u);
}

TEST(View, FullHistoryMovesUnderAFixedView) {
  TerminalScreen screen(10, 2, 3);
  screen.feed(numbered_lines(1, 4));  // history line1..line3
  screen.set_view_offset(3);
  EXPECT_EQ(row_text(screen.view_row(0)), "line1");
  screen.feed(numbered_lines(5, 5));  // line1 dropped
  EXPECT_EQ(screen.view_offset(), 3u);
  EXPECT_EQ(row_text(screen.view_row(0)), "line2");
  EXPECT_EQ(testing::check_invariants(screen, 10, 2), "");
}

}  // namespace
}  // namespace remote::vt
