// The terminal against one no one here wrote: the same bytes go to TerminalScreen and to
// libvterm, and every cell's character, attributes and colours and the cursor must agree.
// The bytes are what real full-screen programs write on a pseudo-terminal (recorded at test
// time through `script` at 80 × 24), and generated sequences.
//
// Where the two differ on purpose, the comparison or the generator leaves the case out.
// Each is marked where it is left out; in short:
// - Erased cells: xterm erases with the background colour alone, libvterm with the whole
//   pen. Blank cells are compared by their background only.
// - Widths: both follow wcwidth, but libvterm's table is older; the recordings and the
//   generator use characters whose width both agree on. libvterm keeps combining marks in
//   the cell; this screen composes them where Unicode can and leaves the others out, so
//   they are not generated. A wide character's tail is compared by character only
//   (libvterm keeps its old pen there). After a wide character that ends on the last
//   column libvterm leaves the cursor on its first cell, xterm on its second, and libvterm
//   keeps that wrap through a carriage return that does not move it: the generator does
//   not end wide text there. Without autowrap libvterm moves a wide character that does not
//   fit to the next row, xterm puts it in the last two columns; in insert mode libvterm
//   shifts the row by one column for a wide character, xterm by two.
// - libvterm 0.1.4 has no dim or invisible attribute; they are not compared.
// - Where libvterm 0.1.4 departs from xterm, the generator does not go: cursor movement up
//   and down past the scroll margins, ICH and DCH outside the scroll region, the pending
//   wrap across LF at the bottom, DECRC, HT and leaving the alternate screen, printing
//   without autowrap after a wrap became due, what DECSC saves (character sets, origin
//   mode) and that each screen has its own, DECALN's colours, cursor and margins, REP,
//   DECSTBM with fewer than two rows, DL and SU that move the whole region at once, mode
//   47, DECSLRM with CR, and a UTF-8 character cut between two writes.

#include <vterm.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "vt/terminal_screen.h"
#include "vt_test_support.h"

namespace remote::vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// libvterm at a fixed size, with the alternate screen on and the rows it scrolls off kept.
class Vterm {
 public:
  Vterm(int columns, int rows) : columns_(columns), rows_(rows), vt_(vterm_new(rows, columns)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &Vterm::push_line;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Vterm() { vterm_free(vt_); }
  Vterm(const Vterm&) = delete;
  Vterm& operator=(const Vterm&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  VTermScreenCell cell(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    return cell;
  }
  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  const std::vector<std::string>& history() const { return history_; }

 private:
  static int push_line(int columns, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Vterm*>(user);
    std::string line;
    for (int c = 0; c < columns; ++c) {
      if (cells[c].chars[0] == static_cast<std::uint32_t>(-1)) continue;  // a wide character's tail
      line += testing::to_utf8(cells[c].chars[0] == 0 ? U' ' : cells[c].chars[0]);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    self->history_.push_back(std::move(line));
    return 1;
  }

  int columns_;
  int rows_;
  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::string> history_;
};

std::string colour_name(TerminalColor colour) {
  switch (colour.kind()) {
    case TerminalColor::Kind::Default: return "default";
    case TerminalColor::Kind::Indexed: return "index " + std::to_string(colour.index());
    case TerminalColor::Kind::Rgb:
      return "rgb " + std::to_string(colour.red()) + "," + std::to_string(colour.green()) + "," +
             std::to_string(colour.blue());
  }
  return "?";
}

// libvterm's colour in the same words.
std::string colour_name(const VTermColor& colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : (colour.type & VTERM_COLOR_DEFAULT_BG) != 0) return "default";
  if (VTERM_COLOR_IS_INDEXED(&colour)) return "index " + std::to_string(colour.indexed.idx);
  return "rgb " + std::to_string(colour.rgb.red) + "," + std::to_string(colour.rgb.green) + "," +
         std::to_string(colour.rgb.blue);
}

std::string attributes_name(bool bold, bool underline, bool italic, bool blink, bool reverse, bool strike) {
  std::string out;
  if (bold) out += "bold ";
  if (underline) out += "underline ";
  if (italic) out += "italic ";
  if (blink) out += "blink ";
  if (reverse) out += "reverse ";
  if (strike) out += "strike ";
  return out.empty() ? "plain" : out;
}

// What a cell shows, in words both sides can be put into.
std::string describe(const TerminalCell& cell) {
  const CellStyle s = cell.style;
  using namespace attribute;
  if (cell.ch == kWideTail) return "tail";
  if (cell.ch == U' ') return "blank on " + colour_name(s.background());
  return "'" + testing::to_utf8(cell.ch) + "' " + colour_name(s.foreground()) + " on " + colour_name(s.background()) +
         " " + attributes_name(s.has(kBold), s.has(kUnderline), s.has(kItalic), s.has(kBlink), s.has(kReverse),
                               s.has(kStrike));
}

std::string describe(const VTermScreenCell& cell) {
  if (cell.chars[0] == static_cast<std::uint32_t>(-1)) return "tail";
  const char32_t ch = cell.chars[0] == 0 ? U' ' : cell.chars[0];
  if (ch == U' ') return "blank on " + colour_name(cell.bg, false);
  const auto& a = cell.attrs;
  return "'" + testing::to_utf8(ch) + "' " + colour_name(cell.fg, true) + " on " + colour_name(cell.bg, false) + " " +
         attributes_name(a.bold, a.underline != 0, a.italic, a.blink, a.reverse, a.strike);
}

// The first cell, cursor or history row on which the two terminals differ, or "".
std::string difference(const TerminalScreen& ours, const Vterm& theirs, bool compare_history = true) {
  for (std::size_t r = 0; r < ours.row_count(); ++r) {
    const RowView row = ours.row(r);
    for (std::size_t c = 0; c < ours.columns(); ++c) {
      const std::string mine = describe(row[c]);
      const std::string other = describe(theirs.cell(static_cast<int>(r), static_cast<int>(c)));
      if (mine != other) {
        return "cell " + std::to_string(c) + "," + std::to_string(r) + ": libvterm " + other + ", here " + mine +
               "\n  row here: " + testing::row_text(row);
      }
    }
  }
  const auto [column, row] = ours.cursor();
  const std::size_t shown_column = ours.pending_wrap() ? column - 1 : column;
  const VTermPos pos = theirs.cursor();
  if (static_cast<int>(shown_column) != pos.col || static_cast<int>(row) != pos.row) {
    return "cursor: libvterm " + std::to_string(pos.col) + "," + std::to_string(pos.row) + ", here " +
           std::to_string(shown_column) + "," + std::to_string(row);
  }
  if (compare_history) {
    const std::vector<std::string> kept = testing::history_text(ours);
    if (kept != theirs.history()) {
      return "history: libvterm " + std::to_string(theirs.history().size()) + " rows, here " +
             std::to_string(kept.size());
    }
  }
  return {};
}

// Feeds both terminals the same bytes and compares them every `step` bytes and at the end.
std::string compare_feeding(std::string_view bytes, std::size_t columns, std::size_t rows, std::size_t step) {
  TerminalScreen ours(columns, rows);
  Vterm theirs(static_cast<int>(columns), static_cast<int>(rows));
  for (std::size_t at = 0; at < bytes.size();) {
    // libvterm 0.1.4 turns a UTF-8 character cut between two writes into U+FFFD: chunks end
    // between characters.
    std::size_t end = std::min(at + step, bytes.size());
    while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
    const std::string_view chunk = bytes.substr(at, end - at);
    at = end;
    ours.feed(chunk);
    theirs.feed(chunk);
    if (std::string diff = difference(ours, theirs); !diff.empty()) {
      return diff + "\n  after byte " + std::to_string(at) + ", which ended with " +
             testing::printable(bytes.substr(at >= 80 ? at - 80 : 0, std::min<std::size_t>(at, 80)));
    }
  }
  return {};
}

// --- Recordings of real programs -----------------------------------------------------------

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"script", "vim", "less", "htop", "tmux", "mc", "git", "timeout"}) {
      ASSERT_TRUE(remote::test::run_output({"sh", "-c", std::string("command -v ") + program}, 5s))
          << program << " is missing: run scripts/install-deps";
    }
    std::string source;
    for (int i = 0; i < 120; ++i) {
      source += "static int f" + std::to_string(i) + "(int x) {\n  return x * " + std::to_string(i) +
                "; // \"text\" \u00e9\n}\n";
    }
    remote::test::write_file(dir_.path() / "code.c", source);
    std::string coloured;
    for (int i = 0; i < 200; ++i) {
      coloured += "\x1b[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m \x1b[38;5;" +
                  std::to_string(i) + "m256\x1b[0m \x1b[48;2;" + std::to_string(i) + ";40;90mrgb\x1b[0m text\n";
    }
    remote::test::write_file(dir_.path() / "coloured.txt", coloured);
    // Lines of wide characters, some of which meet the right edge with one column left.
    std::string wide;
    for (int i = 0; i < 60; ++i) {
      wide += std::string(static_cast<std::size_t>(i % 3), 'a');
      for (int k = 0; k < 10 + i % 35; ++k) wide += k % 4 == 3 ? "\ud55c " : "\u4e2d\u6587";
      wide += "\n";
    }
    remote::test::write_file(dir_.path() / "wide.txt", wide);
  }

  // What `command` writes on an 80 × 24 pseudo-terminal while each group of `keys` (printf
  // %b escapes, octal) is typed after a pause (the first after `start` seconds), bounded in
  // time.
  std::string record(const std::string& command, const std::vector<std::string>& keys, int start = 1,
                     const std::string& pause = "1") {
    std::string typing = "sleep " + std::to_string(start) + ";";
    remote::test::Environment env{
        {"HOME", dir_.path().string()}, {"TERM", "xterm-256color"},      {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},          {"PROGRAM", command},             {"TMUX_TMPDIR", dir_.path().string()},
        {"TMUX", std::nullopt},         {"GIT_CONFIG_NOSYSTEM", "1"}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string name = "KEYS" + std::to_string(i);
      env[name] = keys[i];
      typing += " printf '%b' \"$" + name + "\"; sleep " + pause + ";";
    }
    // A program that does not quit is stopped by the time limit; what it wrote is kept.
    const std::string script = "(" + typing + " sleep 1) | timeout 20 script -q -e -c "
                               "\"stty rows 24 cols 80; $PROGRAM\" /dev/null; true";
    auto output = remote::test::run_output({"sh", "-c", "cd \"$HOME\" && " + script}, 60s, env);
    return output.value_or("");
  }

  void check(const std::string& name, const std::string& bytes) {
    ASSERT_GT(bytes.size(), 200u) << name << " wrote almost nothing: " << testing::printable(bytes);
    EXPECT_EQ(compare_feeding(bytes, 80, 24, 97), "") << name;
  }

  remote::test::TempDir dir_;
};

TEST_F(Recording, Vim) {
  check("vim", record("vim -u NONE -i NONE -N -c 'syntax on' -c 'set number ruler laststatus=2 hlsearch' code.c",
                      {"40Gzz/return\\r\\004\\004\\005\\005:split\\r\\027\\027Vjjd:set nowrap\\r:q!\\r:q!\\r"}));
}

TEST_F(Recording, Less) {
  check("less", record("less -R coloured.txt", {"jjjjj\\006\\006\\002kkkk/line 17\\rnGgq"}));
}

TEST_F(Recording, WideCharactersInLessAndVim) {
  check("less", record("less wide.txt", {"jjj\\006\\002q"}));
  check("vim", record("vim -u NONE -i NONE -N wide.txt", {"jjlllxjA\\344\\270\\255\\033:q!\\r"}));
}

TEST_F(Recording, Htop) { check("htop", record("htop -d 5", {"\\033[B\\033[B", "q"})); }

TEST_F(Recording, Tmux) {
  check("tmux", record("tmux -L vt-oracle -f /dev/null new-session 'seq 1 60; cat coloured.txt; sleep 1' \\; "
                       "split-window -v 'printf \"\\\\033[1;32mlower pane\\\\033[0m\\\\n\"; seq 1 30; sleep 1'",
                       {}));
}

// mc takes a while to start; what it is sent before that is lost, so F10 comes twice.
TEST_F(Recording, MidnightCommander) {
  check("mc", record("mc -u -X -d", {"\\033[B\\033[B\\t\\033[B", "\\033[21~", "\\033[21~", "\\r"}, 4));
}

TEST_F(Recording, GitLogOnTheMainScreen) {
  const std::string repo =
      "git init -q repo && cd repo && git config user.name t && git config user.email t@example.org && "
      "for i in 1 2 3 4 5 6 7 8; do echo $i >> f; git add f; git commit -q -m \"commit $i with a subject line\"; done && "
      "git checkout -q -b side HEAD~3 && echo s > g && git add g && git commit -q -m side && git checkout -q - && "
      "git merge -q --no-edit side && git --no-pager log --graph --color=always --decorate --stat";
  check("git log", record(repo, {}));
}

// --- vttest -------------------------------------------------------------------------------
//
// vttest draws test screens and says what each should look like. The screens of the
// cursor-movement, screen-feature and VT102 menus are recorded, cut where vttest asks for
// Return, and checked against what vttest says. Its 132-column screens do not apply: the
// screen keeps its size (DECCOLM is not honoured), so they are skipped; the double-size
// characters, keyboard and report menus need what this terminal does not do (double-width
// lines, answering reports).

std::string row_of(const TerminalScreen& screen, std::size_t row) { return testing::row_text(screen.row(row)); }

class Vttest : public Recording {
 protected:
  // Every screen vttest shows in menu `menu` before asking for Return, `returns` times.
  std::vector<TerminalScreen> screens(const std::string& menu, int returns) {
    // vttest asks for the terminal's attributes first and waits for an answer this terminal
    // never gives: the first keys typed are that answer.
    std::vector<std::string> keys = {"\\033[?1;2c", menu + "\\r"};
    for (int i = 0; i < returns; ++i) keys.push_back("\\r");
    keys.push_back("0\\r");
    const std::string bytes = record("vttest", keys, 1, "0.4");
    std::vector<TerminalScreen> shown;
    TerminalScreen screen(80, 24);
    constexpr std::string_view kPrompt = "Push <RETURN>";
    std::size_t at = 0;
    for (std::size_t found = bytes.find(kPrompt); found != std::string::npos; found = bytes.find(kPrompt, at)) {
      const std::size_t end = found + kPrompt.size();
      screen.feed(std::string_view(bytes).substr(at, end - at));
      shown.push_back(screen);
      at = end;
    }
    return shown;
  }
};

TEST_F(Vttest, CursorMovements) {
  const auto shown = screens("1", 6);
  ASSERT_GE(shown.size(), 6u);
  // The border of *'s and +'s, and the frame of E's around the text in the middle.
  const TerminalScreen& box = shown[0];
  EXPECT_EQ(row_of(box, 0), std::string(80, '*'));
  EXPECT_EQ(row_of(box, 1), "*" + std::string(78, '+') + "*");
  EXPECT_EQ(row_of(box, 22), "*" + std::string(78, '+') + "*");
  EXPECT_EQ(row_of(box, 23), std::string(80, '*'));
  for (std::size_t r = 2; r < 22; ++r) {
    const std::string row = row_of(box, r);
    ASSERT_EQ(row.size(), 80u) << r;
    EXPECT_EQ(row.substr(0, 2), "*+") << r;
    EXPECT_EQ(row.substr(78), "+*") << r;
  }
  EXPECT_EQ(row_of(box, 8).substr(10, 60), std::string(60, 'E'));
  EXPECT_EQ(row_of(box, 15).substr(10, 60), std::string(60, 'E'));
  for (std::size_t r = 9; r < 15; ++r) {
    EXPECT_EQ(row_of(box, r)[10], 'E') << r;
    EXPECT_EQ(row_of(box, r)[69], 'E') << r;
  }
  EXPECT_NE(row_of(box, 10).find("The screen should be cleared"), std::string::npos);
  // Autowrap mixed with controls: the margins hold the letters in order.
  const TerminalScreen& wrap = shown[2];
  for (std::size_t r = 2; r < 20; ++r) {
    const std::string row = row_of(wrap, r);
    ASSERT_EQ(row.size(), 80u) << r;
    EXPECT_EQ(row[0], static_cast<char>('I' + r - 2)) << r;
    EXPECT_EQ(row[79], static_cast<char>('i' + r - 2)) << r;
  }
  // Controls inside escape sequences, and leading zeros in their parameters.
  for (std::size_t r = 3; r < 7; ++r) EXPECT_EQ(row_of(shown[4], r), "A B C D E F G H I") << r;
  EXPECT_EQ(row_of(shown[5], 3), "This is a correct sentence");
}

TEST_F(Vttest, ScreenFeatures) {
  const auto shown = screens("2", 15);
  ASSERT_GE(shown.size(), 15u);
  // Wrap-around mode: three full rows of *'s.
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(row_of(shown[0], r), std::string(80, '*')) << r;
  // Tab stops set and cleared: two identical rows.
  EXPECT_EQ(row_of(shown[1], 0), row_of(shown[1], 1));
  EXPECT_NE(row_of(shown[1], 0).find('*'), std::string::npos);
  // Light (reverse video) and dark background at 80 columns.
  EXPECT_TRUE(shown[3].modes().reverse_video);
  EXPECT_FALSE(shown[5].modes().reverse_video);
  EXPECT_EQ(row_of(shown[3], 2), "  This is 80 column mode, light background.");
  // Origin mode.
  EXPECT_EQ(row_of(shown[10], 23), "Origin mode test. This line should be at the bottom of the screen.");
  EXPECT_EQ(row_of(shown[10], 22), "This line should be the one above the bottom of the screen. Push <RETURN>");
  EXPECT_EQ(row_of(shown[11], 0), "This line should be at the top of the screen. Push <RETURN>");
  // Graphic renditions: each label drawn in what it names.
  const TerminalScreen& rendition = shown[12];
  auto style_of = [&](std::string_view label) {
    for (std::size_t r = 0; r < 24; ++r) {
      const std::string row = row_of(rendition, r);
      for (std::size_t at = row.find(label); at != std::string::npos; at = row.find(label, at + 1)) {
        const bool whole = (at == 0 || row[at - 1] == ' ') && (at + label.size() == row.size() || row[at + label.size()] == ' ');
        if (whole) return rendition.row(r)[at].style;
      }
    }
    ADD_FAILURE() << "no " << label;
    return CellStyle();
  };
  using namespace attribute;
  EXPECT_EQ(style_of("vanilla").attributes(), 0);
  EXPECT_EQ(style_of("bold").attributes(), kBold);
  EXPECT_EQ(style_of("bold underline blink negative").attributes(), kBold | kUnderline | kBlink | kReverse);
  EXPECT_EQ(style_of("underline negative").attributes(), kUnderline | kReverse);
  // Save and restore the cursor: a 5 × 4 rectangle of A's, ten characters of each flavour.
  const TerminalScreen& saved = shown[14];
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(row_of(saved, r), "AAAAA") << r;
  for (std::size_t r = 4; r < 24; ++r) {
    const std::string row = row_of(saved, r);
    if (!row.starts_with("stars:")) continue;
    const std::uint16_t flavours[] = {0, kBold, kUnderline, kBlink, kReverse};
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t c = 11 + 12 * f; c < 21 + 12 * f; ++c) {
        EXPECT_EQ(saved.row(r)[c].ch, U'*') << c;
        EXPECT_EQ(saved.row(r)[c].style.attributes(), flavours[f]) << c;
      }
    }
    EXPECT_EQ(saved.row(r + 2)[11].ch, U'\u2500');
    EXPECT_EQ(saved.row(r + 6)[11].ch, U'\u25c6');
  }
}

TEST_F(Vttest, InsertAndDeleteOfTheVt102) {
  const auto shown = screens("8", 14);
  ASSERT_GE(shown.size(), 7u);
  EXPECT_EQ(row_of(shown[1], 0), std::string(80, 'A'));
  EXPECT_EQ(row_of(shown[1], 1), "Top line: A's, bottom line: X's, this line, nothing more. Push <RETURN>");
  for (std::size_t r = 2; r < 23; ++r) EXPECT_EQ(row_of(shown[1], r), "") << r;
  EXPECT_EQ(row_of(shown[1], 23), std::string(80, 'X'));
  EXPECT_EQ(row_of(shown[2], 0), "A" + std::string(78, '*') + "B");
  EXPECT_EQ(row_of(shown[3], 0), "AB");
  // The right column staggered by one, in both orders.
  for (std::size_t r = 5; r < 24; ++r) {
    EXPECT_EQ(row_of(shown[4], r), std::string(79 - r, static_cast<char>('A' + r))) << r;
    EXPECT_EQ(row_of(shown[5], r), std::string(39 - r, static_cast<char>('A' + r))) << r;
  }
  EXPECT_EQ(row_of(shown[6], 2), row_of(shown[6], 5));
  EXPECT_EQ(row_of(shown[6], 5), "  A B C D E F G H I J K L M N O P Q R S T U V W X Y Z");
}

// --- Generated sequences -----------------------------------------------------------------

class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine_); }
  std::string number(std::uint32_t n) { return std::to_string(below(n)); }

 private:
  std::mt19937 engine_;
};

// What the generator remembers of what it wrote.
struct GeneratorState {
  // A cursor was saved on the main screen. libvterm restores a zeroed pen without one (its
  // colours then read as RGB black), also when leaving an alternate screen it never
  // entered, and shares one saved cursor between the screens: the generator saves and
  // restores on the main screen only and leaves the alternate screen only from it.
  bool saved = false;
  // The last piece was text ending in an ASCII character. libvterm repeats (REP) only a
  // character printed just before, not always rightly when it is not ASCII, only up to the
  // end of the row and without insert mode; xterm repeats the last character printed as
  // if it were printed again.
  bool after_text = false;
};

// One piece of output, chosen knowing where the screen stands so that the known
// differences (see the top of this file) never come up.
std::string token(Random& random, const TerminalScreen& screen, GeneratorState& state) {
  static const char* kWords[] = {"a", "word", "longer-word", "x", "caf\u00e9", "\u2500\u2500\u2502", "0123456789"};
  const std::string n = random.number(random.below(4) == 0 ? 200 : 12);
  const TerminalScreen::Margins margins = screen.margins();
  const bool region = margins.top != 0 || margins.bottom + 1 != screen.row_count();
  // Text without autowrap in insert mode, or with a wrap pending from before autowrap was
  // turned off: libvterm drops it, xterm writes it into the last column.
  const bool text_allowed = screen.modes().autowrap || (!screen.modes().insert && !screen.pending_wrap());
  const bool after_text = state.after_text;
  state.after_text = false;
  switch (random.below(33)) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      if (!text_allowed) return "";
      const std::string word = kWords[random.below(7)];
      state.after_text = static_cast<unsigned char>(word.back()) < 0x80;
      return word;
    }
    case 6: return "\r\n";
    // libvterm keeps a pending wrap through a line feed that scrolls; xterm forgets it
    // with every line feed.
    case 7: return random.below(2) ? "\r" : screen.pending_wrap() ? "" : "\n";
    case 8: return "\b";
    case 9: return screen.pending_wrap() ? "" : (random.below(2) ? "\t" : "\x1b[" + n + "I");
    case 10: {
      const char final_byte = "ABCDEFGd`ae"[random.below(11)];
      const bool vertical = final_byte == 'A' || final_byte == 'B' || final_byte == 'E' || final_byte == 'F' ||
                            final_byte == 'e';
      return vertical && region ? "" : "\x1b[" + n + final_byte;
    }
    case 11: return "\x1b[" + random.number(30) + ";" + random.number(90) + "H";
    case 12: return "\x1b[" + random.number(3) + "JK"[random.below(2)];
    case 13: {
      const char final_byte = "X@PLMST"[random.below(7)];
      const std::size_t row = screen.cursor().second;
      const bool outside = row < margins.top || row > margins.bottom;
      if (outside && (final_byte == '@' || final_byte == 'P')) return "";
      // libvterm keeps no rows when a scroll moves the whole region out at once; this
      // screen keeps them, as it does one row at a time.
      const std::size_t height = margins.bottom - margins.top + 1;
      if (final_byte == 'S' && std::stoul(n) >= height) return "";
      // libvterm keeps the rows DL deletes from the top of the main screen; they are
      // deleted, not scrolled off, and this screen does not keep them.
      if (final_byte == 'M' && row == 0 && !screen.modes().alternate_screen) return "";
      return "\x1b[" + n + final_byte;
    }
    case 14: {
      static const char* kCodes[] = {"0", "1", "3", "4", "5", "7", "9", "22", "23", "24", "25", "27", "29", "39", "49", ""};
      std::string sgr = "\x1b[";
      for (std::uint32_t i = 0, count = 1 + random.below(3); i < count; ++i) {
        if (i > 0) sgr += ';';
        switch (random.below(6)) {
          case 0: sgr += kCodes[random.below(16)]; break;
          case 1: sgr += std::to_string(30 + random.below(8)) + ";" + std::to_string(40 + random.below(8)); break;
          case 2: sgr += std::to_string(90 + random.below(8)) + ";" + std::to_string(100 + random.below(8)); break;
          case 3: sgr += "38;5;" + random.number(256); break;
          case 4: sgr += "48;5;" + random.number(256); break;
          default:
            sgr += (random.below(2) ? "38;2;" : "48;2;") + random.number(256) + ";" + random.number(256) + ";" +
                   random.number(256);
            break;
        }
      }
      return sgr + "m";
    }
    case 15: {
      // A region of at least two rows: xterm ignores a smaller one, libvterm homes the cursor.
      const std::uint32_t top = 1 + random.below(static_cast<std::uint32_t>(screen.row_count()));
      const std::uint32_t bottom = top + 1 + random.below(30);
      return bottom > screen.row_count() ? "" : "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
    }
    case 16: return "\x1b[r";
    case 17: return screen.pending_wrap() ? "" : std::string("\x1b") + "DEM"[random.below(3)];
    case 18:
      if (screen.pending_wrap() || screen.modes().alternate_screen || screen.modes().origin) return "";
      state.saved = true;
      return "\x1b" "7";
    // libvterm's DECRC keeps a pending wrap the cursor had; xterm's restores the saved one.
    case 19:
      return state.saved && !screen.modes().alternate_screen && !screen.modes().origin && !screen.pending_wrap()
                 ? "\x1b" "8"
                 : "";
    case 20: return random.below(2) ? "\x1bH" : "\x1b[" + std::string(random.below(2) ? "3" : "") + "g";
    case 21: return "\x1b[" + n + "Z";
    case 22: {
      const std::size_t column = screen.cursor().first;
      if (!after_text || screen.pending_wrap() || screen.modes().insert || column + 2 >= screen.columns()) return "";
      return "\x1b[" + std::to_string(1 + random.below(static_cast<std::uint32_t>(screen.columns() - column - 2))) + "b";
    }
    case 23: return random.below(2) ? "\x1b[?7l" : "\x1b[?7h";
    case 24: return random.below(2) ? "\x1b[4h" : "\x1b[4l";
    case 25: return random.below(2) ? "\x1b[?6h" : "\x1b[?6l";
    case 26:
      // 1049 saves the main screen's cursor on the way in and restores it on the way out.
      // Restoring the cursor also restores its pending wrap (xterm); libvterm keeps the one
      // it had: the generator leaves the alternate screen only without one.
      if (screen.modes().origin || screen.pending_wrap()) return "";
      state.saved = false;
      return screen.modes().alternate_screen ? "\x1b[?1049l" : "\x1b[?1049h";
    case 27: return text_allowed ? "\x1b(0lqkx\x1b(B" : "";
    // DECALN: libvterm fills the screen in the pen's colours, this screen in the default
    // style; libvterm leaves the cursor where it was, xterm takes it home.
    // It also resets the scroll margins, which libvterm keeps.
    case 28: return random.below(8) == 0 && screen.pen().is_default() && !region ? "\x1b#8\x1b[H" : "";
    case 29: return region ? "" : "\x1b[" + n + "E";
    case 30: return region ? "" : "\x1b[" + n + "F";
    // Wide characters, where both agree on their width. Without autowrap libvterm moves one
    // that does not fit to the next row, xterm puts it in the last two columns; in insert
    // mode libvterm makes room for one column of the two.
    case 31: {
      static const char* kWide[] = {"\u4e2d\u6587", "\ud55c\uad6d\uc5b4", "a\u65e5b", "\uff21\uff22"};
      if (!text_allowed || !screen.modes().autowrap || screen.modes().insert) return "";
      const std::string word = kWide[random.below(4)];
      // Not where the text would end on the last column (see the top of this file).
      TerminalScreen probe = screen;
      probe.feed(word);
      const auto [column, row] = probe.cursor();
      return probe.pending_wrap() && probe.row(row)[column - 1].ch == kWideTail ? "" : word;
    }
    default: return "\x1b[" + n + "G";
  }
}

TEST(GeneratedSequences, AgreeWithLibvterm) {
  struct Size {
    std::size_t columns;
    std::size_t rows;
  };
  for (const Size size : {Size{80, 24}, Size{20, 8}, Size{7, 3}, Size{2, 2}}) {
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
      SCOPED_TRACE("size " + std::to_string(size.columns) + "x" + std::to_string(size.rows) + ", seed " +
                   std::to_string(seed));
      Random random(seed);
      TerminalScreen ours(size.columns, size.rows);
      Vterm theirs(static_cast<int>(size.columns), static_cast<int>(size.rows));
      std::string fed;
      GeneratorState state;
      for (int i = 0; i < 400; ++i) {
        const std::string piece = token(random, ours, state);
        ours.feed(piece);
        theirs.feed(piece);
        fed += piece;
        if (i % 25 == 24 || i == 399) {
          const std::string diff = difference(ours, theirs);
          if (!diff.empty()) {
            const std::size_t tail = fed.size() > 200 ? fed.size() - 200 : 0;
            FAIL() << diff << "\n  after token " << i << ", output ending " << testing::printable(fed.substr(tail));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace remote::vt
