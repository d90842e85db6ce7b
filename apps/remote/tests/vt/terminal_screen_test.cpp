/*
 * Tests TerminalScreen by feeding it terminal output and reading back its text, cursor, cell
 * styles, pen, modes, title and palette. Most tests are tables: each case builds a fresh screen,
 * feeds its input and compares one observed value with the expected one, with SCOPED_TRACE naming
 * the failing case. FeedTable also feeds every case one byte at a time, then checks that both
 * screens match and that the screen's invariants hold. Cursors are (column, row) pairs, and the
 * column may equal the column count while a wrap is pending.
 */
#include "vt/terminal_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screen_invariants.h"
#include "vt_test_support.h"

namespace remote::vt {
namespace {

using testing::screen_text;
using Cursor = std::pair<std::size_t, std::size_t>;

// One row of FeedTable. The screen is built from columns and rows with no other arguments, so the
// cases never set a history size.
struct ScreenCase {
  const char* name;
  std::size_t columns;
  std::size_t rows;
  // Each chunk goes to its own feed call, so a case can split a UTF-8 sequence or an escape
  // sequence between calls and check that the parser carries its state over.
  std::vector<std::string> chunks;
  // Expected screen_text output, one string per screen row. The strings are written without
  // trailing blanks, but leading blanks are kept, as in "   ij".
  std::vector<std::string> text;
  // Column first, then row. After "abcde" on five columns the expected cursor is {5, 0}: one past
  // the last column, because the wrap waits for the next character.
  Cursor cursor;
};

// Fills all three rows of a five-column screen exactly, so the cursor ends at {5, 2} with a wrap
// pending. The "ED 3" case expects that cursor unchanged.
const std::string kFull3x5 = "abcde\r\nfghij\r\nklmno";
// Three full rows for six-column screens; the side-margin scrolling case needs rows whose letters
// show which columns moved.
const std::string kRows6 = "aaaaaa\r\nbbbbbb\r\ncccccc";

// Text and cursor after feeding the chunks in order; each case also runs with the input
// fed one byte at a time, which must not change anything.
const std::vector<ScreenCase> kScreenCases = {
    // Wrapping and the pending-wrap position: the cursor stays on the last column until
    // the next character, and any movement forgets the wrap.
    {"fills row without wrapping", 5, 3, {"abcde"}, {"abcde", "", ""}, {5, 0}},
    {"next character wraps", 5, 3, {"abcdef"}, {"abcde", "f", ""}, {1, 1}},
    {"wrap on last row scrolls", 5, 2, {"abcdefghijk"}, {"fghij", "k"}, {1, 1}},
    {"CR at pending wrap stays on row", 5, 3, {"abcde\rX"}, {"Xbcde", "", ""}, {1, 0}},
    {"LF keeps the column", 5, 3, {"ab\nc"}, {"ab", "  c", ""}, {3, 1}},
    {"LF at pending wrap forgets it", 5, 3, {"abcde\nX"}, {"abcde", "    X", ""}, {5, 1}},
    {"VT and FF feed lines", 5, 3, {"a\x0b" "b\x0c" "c"}, {"a", " b", "  c"}, {3, 2}},
    {"scrolled rows leave the screen", 5, 3, {"1\r\n2\r\n3\r\n4\r\n5"}, {"3", "4", "5"}, {1, 2}},
    {"scroll on last row keeps the cursor row", 5, 3, {"\x1b[3;2H\n\nX"}, {"", "", " X"}, {2, 2}},
    {"autowrap off overwrites the last column", 5, 2, {"\x1b[?7labcdefg"}, {"abcdg", ""}, {4, 0}},
    {"autowrap back on", 5, 2, {"\x1b[?7labcdefg\x1b[?7hXY"}, {"abcdX", "Y"}, {1, 1}},
    // Backspace and tabs.
    {"BS moves back", 5, 3, {"abc\b\bX"}, {"aXc", "", ""}, {2, 0}},
    {"BS stops at column 0", 5, 3, {"\b\bX"}, {"X", "", ""}, {1, 0}},
    {"BS from pending wrap", 5, 3, {"abcde\bX"}, {"abcXe", "", ""}, {4, 0}},
    {"HT to next stop", 20, 2, {"\tX"}, {"        X", ""}, {9, 0}},
    {"HT stops at last column", 20, 2, {"\x1b[18G\tX"}, {std::string(19, ' ') + "X", ""}, {20, 0}},
    {"HT from pending wrap", 20, 2, {std::string(20, 'a') + "\tX"}, {std::string(19, 'a') + "X", ""}, {20, 0}},
    {"HTS adds a stop", 20, 1, {"\x1b[5G\x1bH\x1b[1G\tX"}, {"    X"}, {5, 0}},
    {"TBC 0 clears the stop under the cursor", 20, 1, {"\x1b[9G\x1b[g\x1b[1G\tX"}, {std::string(16, ' ') + "X"},
     {17, 0}},
    {"TBC 3 clears every stop", 20, 1, {"\x1b[3g\tX"}, {std::string(19, ' ') + "X"}, {20, 0}},
    {"CHT and CBT", 20, 1, {"\x1b[2IX\x1b[20G\x1b[2ZY"}, {std::string(8, ' ') + "Y       X"}, {9, 0}},
    {"BEL NUL SO SI do nothing", 5, 3, {std::string("a\x07\x00\x0e\x0f" "b", 6)}, {"ab", "", ""}, {2, 0}},
    // Cursor positioning and clamps.
    {"CUP", 5, 3, {"\x1b[2;3HX"}, {"", "  X", ""}, {3, 1}},
    {"CUP with f", 5, 3, {"\x1b[2;3fX"}, {"", "  X", ""}, {3, 1}},
    {"CUP zeros mean one", 5, 3, {"zz\x1b[0;0HX"}, {"Xz", "", ""}, {1, 0}},
    {"CUP empty parameters", 5, 3, {"zz\x1b[;HX"}, {"Xz", "", ""}, {1, 0}},
    {"CUP clamps", 5, 3, {"\x1b[999;999HX"}, {"", "", "    X"}, {5, 2}},
    {"CUP saturates huge values", 5, 3, {"\x1b[2147483647;2147483647HX"}, {"", "", "    X"}, {5, 2}},
    {"CUU clamps at top", 5, 3, {"\x1b[3;3H\x1b[10AX"}, {"  X", "", ""}, {3, 0}},
    {"CUU zero means one", 5, 3, {"\x1b[3;3H\x1b[0AX"}, {"", "  X", ""}, {3, 1}},
    {"CUD clamps at bottom", 5, 3, {"\x1b[99BX"}, {"", "", "X"}, {1, 2}},
    {"CUF clamps at last column", 5, 3, {"\x1b[99CX"}, {"    X", "", ""}, {5, 0}},
    {"CUB clamps at column 0", 5, 3, {"ab\x1b[99DX"}, {"Xb", "", ""}, {1, 0}},
    {"CUB saturating count", 5, 3, {"ab\x1b[2147483647DX"}, {"Xb", "", ""}, {1, 0}},
    {"CUU forgets pending wrap", 5, 3, {"\x1b[2;1Habcde\x1b[AX"}, {"    X", "abcde", ""}, {5, 0}},
    {"CUF from pending wrap", 5, 3, {"abcde\x1b[CX"}, {"abcdX", "", ""}, {5, 0}},
    {"CUB from pending wrap", 5, 3, {"abcde\x1b[2DX"}, {"abXde", "", ""}, {3, 0}},
    {"CHA", 5, 3, {"abcd\x1b[2GX"}, {"aXcd", "", ""}, {2, 0}},
    {"CHA zero and clamp", 5, 3, {"ab\x1b[0GX\x1b[99GY"}, {"Xb  Y", "", ""}, {5, 0}},
    {"HPA and HPR", 5, 3, {"\x1b[3`X\x1b[aY"}, {"  X Y", "", ""}, {5, 0}},
    {"VPA keeps the column", 5, 3, {"ab\x1b[3dX"}, {"ab", "", "  X"}, {3, 2}},
    {"VPR moves down", 5, 3, {"\x1b[2eX"}, {"", "", "X"}, {1, 2}},
    {"CNL and CPL return the carriage", 5, 3, {"ab\x1b[2EX\x1b[FY"}, {"ab", "Y", "X"}, {1, 1}},
    // Erasing.
    {"ED 0 erases to the end of the screen", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[J"}, {"abcde", "fg", ""}, {2, 1}},
    {"ED 1 erases from the start of the screen", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[1J"}, {"", "   ij", "klmno"},
     {2, 1}},
    {"ED 2 erases screen, cursor stays", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[2J"}, {"", "", ""}, {2, 1}},
    {"ED 3 erases the history, not the screen", 5, 3, {kFull3x5, "\x1b[3J"}, {"abcde", "fghij", "klmno"}, {5, 2}},
    {"selective erase erases like ED", 5, 3, {kFull3x5, "\x1b[?2J"}, {"", "", ""}, {5, 2}},
    {"home then clear", 5, 3, {kFull3x5, "\x1b[H\x1b[2J"}, {"", "", ""}, {0, 0}},
    {"EL 0", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[K"}, {"abcde", "fg", "klmno"}, {2, 1}},
    {"EL 1 erases from the start of the row", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[1K"}, {"abcde", "   ij", "klmno"},
     {2, 1}},
    {"EL 2 erases the row", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[2K"}, {"abcde", "", "klmno"}, {2, 1}},
    {"EL at pending wrap erases the last column", 5, 3, {"abcde\x1b[K"}, {"abcd", "", ""}, {5, 0}},
    {"ECH erases without moving", 5, 3, {"abcde\x1b[1;2H\x1b[2X"}, {"a  de", "", ""}, {1, 0}},
    {"ECH stops at the edge", 5, 3, {"abcde\x1b[1;4H\x1b[9X"}, {"abc", "", ""}, {3, 0}},
    // Inserting and deleting.
    {"ICH", 5, 1, {"abcde\x1b[1;2H\x1b[2@"}, {"a  bc"}, {1, 0}},
    {"DCH", 5, 1, {"abcde\x1b[1;2H\x1b[2P"}, {"ade"}, {1, 0}},
    {"DCH past the end", 5, 1, {"abcde\x1b[1;2H\x1b[99P"}, {"a"}, {1, 0}},
    {"IL pushes rows down", 5, 3, {kFull3x5, "\x1b[2;3H\x1b[L"}, {"abcde", "", "fghij"}, {2, 1}},
    {"DL pulls rows up", 5, 3, {kFull3x5, "\x1b[1;1H\x1b[M"}, {"fghij", "klmno", ""}, {0, 0}},
    {"IL inside a region", 5, 3, {kFull3x5, "\x1b[1;2r\x1b[L"}, {"", "abcde", "klmno"}, {0, 0}},
    {"DL below the region does nothing", 5, 3, {kFull3x5, "\x1b[1;2r\x1b[3;1H\x1b[M"}, {"abcde", "fghij", "klmno"},
     {0, 2}},
    {"SU scrolls up", 5, 3, {kFull3x5, "\x1b[S"}, {"fghij", "klmno", ""}, {5, 2}},
    {"SD scrolls down", 5, 3, {kFull3x5, "\x1b[2T"}, {"", "", "abcde"}, {5, 2}},
    {"REP repeats the last character", 5, 3, {"a\x1b[3b"}, {"aaaa", "", ""}, {4, 0}},
    {"REP wraps", 5, 3, {"ab\x1b[5b"}, {"abbbb", "bb", ""}, {2, 1}},
    {"insert mode shifts the row", 5, 1, {"abc\x1b[1;1H\x1b[4hXY"}, {"XYabc"}, {2, 0}},
    {"insert mode pushes text off the edge", 5, 1, {"abcde\x1b[1;1H\x1b[4hX"}, {"Xabcd"}, {1, 0}},
    {"insert mode off", 5, 1, {"abc\x1b[1;1H\x1b[4h\x1b[4lX"}, {"Xbc"}, {1, 0}},
    {"LNM makes LF return the carriage", 5, 3, {"\x1b[20ha\nb"}, {"a", "b", ""}, {1, 1}},
    // Scroll margins.
    {"LF at the bottom margin scrolls the region", 5, 3, {kFull3x5, "\x1b[1;2r\x1b[2;1H\nX"},
     {"fghij", "X", "klmno"}, {1, 1}},
    {"LF below the region stops at the last row", 5, 3, {"\x1b[1;2r\x1b[3;1H\n\nX"}, {"", "", "X"}, {1, 2}},
    {"RI at the top margin scrolls the region down", 5, 3, {kFull3x5, "\x1b[2;3r\x1b[2;1H\x1bMX"},
     {"abcde", "X", "fghij"}, {1, 1}},
    {"RI at the top of the screen", 5, 3, {kFull3x5, "\x1b[H\x1bMX"}, {"X", "abcde", "fghij"}, {1, 0}},
    {"IND and NEL", 5, 3, {"ab\x1b" "Dc\x1b" "Ed"}, {"ab", "  c", "d"}, {1, 2}},
    {"DECSTBM homes the cursor", 5, 3, {"abc\x1b[2;3rX"}, {"Xbc", "", ""}, {1, 0}},
    {"DECSTBM needs two rows", 5, 3, {"abc\x1b[3;2rX\x1b[2;2rY"}, {"abcXY", "", ""}, {5, 0}},
    {"origin mode counts from the margins", 5, 4, {"\x1b[2;3r\x1b[?6h\x1b[1;1HX\x1b[9;9HY"},
     {"", "X", "    Y", ""}, {5, 2}},
    {"CUU stops at the top margin", 5, 3, {"\x1b[2;3r\x1b[3;1H\x1b[9AX"}, {"", "X", ""}, {1, 1}},
    {"CUD stops at the bottom margin", 5, 4, {"\x1b[2;3r\x1b[2;1H\x1b[9BX"}, {"", "", "X", ""}, {1, 2}},
    {"text wraps at the right margin", 6, 3, {"\x1b[?69h\x1b[2;4s\x1b[1;2Habcdefgh"}, {" abc", " def", " gh"}, {3, 2}},
    {"text left of the margins wraps at the right margin", 6, 3, {"\x1b[?69h\x1b[2;4sabcdefgh"},
     {"abcd", " efg", " h"}, {2, 2}},
    {"text right of the margins wraps at the edge", 6, 3, {"\x1b[?69h\x1b[2;3s\x1b[1;5Habcd"},
     {"    ab", " cd", ""}, {3, 1}},
    {"CR returns to the left margin", 6, 1, {"\x1b[?69h\x1b[3;5s\x1b[1;4Hab\rX"}, {"  Xab"}, {3, 0}},
    {"a region with side margins scrolls only its columns", 6, 3, {kRows6, "\x1b[?69h\x1b[2;4s\x1b[3;2H\n"},
     {"abbbaa", "bcccbb", "c   cc"}, {1, 2}},
    {"DECLRMM off forgets the side margins", 6, 2, {"\x1b[?69h\x1b[2;4s\x1b[?69l\x1b[1;2Habcdef"}, {" abcde", "f"},
     {1, 1}},
    // Saving and restoring the cursor.
    {"DECSC and DECRC", 5, 3, {"\x1b[2;3H\x1b" "7\x1b[HX\x1b" "8Y"}, {"X", "  Y", ""}, {3, 1}},
    {"SCOSC and SCORC", 5, 3, {"\x1b[2;3H\x1b[s\x1b[HX\x1b[uY"}, {"X", "  Y", ""}, {3, 1}},
    {"DECRC without DECSC goes home", 5, 3, {"\x1b[2;3H\x1b" "8X"}, {"X", "", ""}, {1, 0}},
    // Character sets.
    {"DEC line drawing", 5, 1, {"\x1b(0lqk\x1b(Bq"}, {"\u250c\u2500\u2510q"}, {4, 0}},
    {"SO and SI switch to G1 and back", 5, 1, {"\x1b)0a\x0eq\x0fq"}, {"a\u2500q"}, {3, 0}},
    {"a single shift lasts one character", 5, 1, {"\x1b*0\x1bNqq"}, {"\u2500q"}, {2, 0}},
    {"British pound", 5, 1, {"\x1b(A#a"}, {"\u00a3a"}, {2, 0}},
    // Alternate screens.
    {"1049 saves, clears and restores", 6, 2, {"main\x1b[?1049halt\x1b[?1049lZ"}, {"mainZ", ""}, {5, 0}},
    {"1049 shows the alternate screen", 6, 2, {"main\x1b[?1049halt"}, {"    al", "t"}, {1, 1}},
    {"47 switches without clearing", 6, 2, {"main\x1b[?47h\x1b[Halt\x1b[?47l"}, {"main", ""}, {3, 0}},
    {"47 keeps the alternate text", 6, 2, {"\x1b[?47hone\x1b[?47l\x1b[?47h"}, {"one", ""}, {3, 0}},
    {"1047 clears the alternate screen on leaving", 6, 2, {"\x1b[?1047hone\x1b[?1047l\x1b[?47h"}, {"", ""}, {3, 0}},
    {"1048 saves the cursor", 6, 2, {"ab\x1b[?1048h\x1b[2;4H\x1b[?1048lX"}, {"abX", ""}, {3, 0}},
    // Resets.
    {"RIS clears everything", 5, 3, {"\x1b[31mab\x1b[2;2r\x1b" "cX"}, {"X", "", ""}, {1, 0}},
    {"DECSTR resets modes, keeps text", 5, 3, {"ab\x1b[2;3r\x1b[4h\x1b[!pX"}, {"Xb", "", ""}, {1, 0}},
    {"DECALN fills the screen", 3, 2, {"ab\x1b#8"}, {"EEE", "EEE"}, {0, 0}},
    // Requests for reports are not answered and change nothing.
    {"reports are not answered", 5, 3, {"ab\x1b[6n\x1b[c\x1b[>c\x1b[5n\x1bZ\x1b[?1$pc"}, {"abc", "", ""}, {3, 0}},
    {"unknown sequences are consumed", 5, 3, {"ab\x1b[>4;2m\x1b[?1049s\x1b[1 A\x1b#3c"}, {"abc", "", ""}, {3, 0}},
    {"OSC with BEL consumed", 5, 3, {"a\x1b]0;title\x07" "b"}, {"ab", "", ""}, {2, 0}},
    {"OSC with ST consumed", 5, 3, {"a\x1b]8;;http://x\x1b\\b"}, {"ab", "", ""}, {2, 0}},
    {"DCS consumed", 5, 3, {"a\x1bPq#0;2;0\n-\x1b\\b"}, {"ab", "", ""}, {2, 0}},
    {"APC PM SOS consumed", 5, 3, {"a\x1b_x\ny\x1b\\\x1b^z\x1b\\\x1bXw\x1b\\b"}, {"ab", "", ""}, {2, 0}},
    // Controls inside sequences, CAN, SUB and ESC.
    {"LF inside CSI executes", 5, 3, {"\x1b[2\n;3HX"}, {"", "  X", ""}, {3, 1}},
    {"CR inside ESC sequence", 5, 3, {"abc\x1b\r[2GX"}, {"aXc", "", ""}, {2, 0}},
    {"CAN abandons CSI", 5, 3, {"\x1b[2\x18;3HX"}, {";3HX", "", ""}, {4, 0}},
    {"SUB abandons CSI", 5, 3, {"\x1b[2\x1a" "5X"}, {"5X", "", ""}, {2, 0}},
    {"CAN abandons OSC", 5, 3, {"\x1b]0;t\x18" "ab"}, {"ab", "", ""}, {2, 0}},
    {"ESC restarts CSI", 5, 3, {"\x1b[5\x1b[2;2HX"}, {"", " X", ""}, {2, 1}},
    // C1 bytes and UTF-8.
    {"raw C1 byte does nothing", 5, 3, {"a\x9b" "1mb"}, {"a1mb", "", ""}, {4, 0}},
    {"UTF-8 C1 does nothing", 5, 3, {"a\xc2\x9b" "1mb"}, {"a1mb", "", ""}, {4, 0}},
    {"UTF-8 across chunks", 5, 3, {"\xe4", "\xb8\xad"}, {"\u4e2d", "", ""}, {2, 0}},
    {"4-byte UTF-8 in three chunks", 5, 3, {"\xf0\x9f", "\x98", "\x80x"}, {"\U0001F600x", "", ""}, {3, 0}},
    // Widths as the C library counts them, which is how programs place their cursor.
    {"wide characters take two cells", 5, 3, {"\u4e2d\u6587\u00e9\U0001F600"}, {"\u4e2d\u6587\u00e9", "\U0001F600", ""},
     {2, 1}},
    {"a wide character wraps rather than split", 5, 3, {"abcd\u4e2d"}, {"abcd", "\u4e2d", ""}, {2, 1}},
    {"without autowrap it takes the last two columns", 5, 3, {"\x1b[?7labcd\u4e2d"}, {"abc\u4e2d", "", ""}, {4, 0}},
    {"on a screen one column wide it is dropped", 1, 3, {"\u4e2dx"}, {"x", "", ""}, {1, 0}},
    {"a wide character repeated", 5, 3, {"\u4e2d\x1b[b"}, {"\u4e2d\u4e2d", "", ""}, {4, 0}},
    {"a mark composes with the character before it", 5, 3, {"e\xcc\x81x"}, {"\u00e9x", "", ""}, {2, 0}},
    {"across chunks, and on a pending wrap", 2, 3, {"xe\xcc", "\x81"}, {"x\u00e9", "", ""}, {2, 0}},
    {"a mark that composes with nothing takes no cell", 5, 3, {"x\xcc\xa3y\u4e2d\xcc\x81\xef\xb8\x8f"},
     {"xy\u4e2d", "", ""}, {4, 0}},
    {"lone 0xFF", 5, 3, {"a\xff" "b"}, {"a\ufffd" "b", "", ""}, {3, 0}},
    {"lone continuation A0-BF", 5, 3, {"a\xa5" "b"}, {"a\ufffd" "b", "", ""}, {3, 0}},
    {"lone continuation 80-9F executes", 5, 3, {"a\x85" "b"}, {"ab", "", ""}, {2, 0}},
    {"truncated sequence then ASCII", 5, 3, {"\xe4\xb8" "A"}, {"\ufffd" "A", "", ""}, {2, 0}},
    {"cut by ESC", 5, 3, {"a\xe4\xb8", "\x1b[3GX"}, {"a\ufffdX", "", ""}, {3, 0}},
    {"cut by control", 5, 3, {"\xe4\n"}, {"\ufffd", "", ""}, {1, 1}},
    {"overlong", 5, 3, {"\xc0\xaf"}, {"\ufffd\ufffd", "", ""}, {2, 0}},
    {"surrogate", 5, 3, {"\xed\xa0\x80"}, {"\ufffd\ufffd", "", ""}, {2, 0}},
    {"above U+10FFFF", 5, 3, {"\xf4\x90\x80\x80"}, {"\ufffd", "", ""}, {1, 0}},
    {"five-byte lead", 5, 3, {"\xfc\x80\xb4\x90"}, {"\ufffd\ufffd", "", ""}, {2, 0}},
    {"four-byte lead F5", 5, 3, {"\xf5\x80\x80\x80"}, {"\ufffd", "", ""}, {1, 0}},
};

// Runs every ScreenCase against two screens of the same size fed the same bytes, one chunk per
// call and one byte per call.
TEST(TerminalScreen, FeedTable) {
  for (const ScreenCase& c : kScreenCases) {
    SCOPED_TRACE(c.name);
    // Uses the two-argument constructor, which takes the screen's default history.
    TerminalScreen whole(c.columns, c.rows);
    TerminalScreen bytewise(c.columns, c.rows);
    for (const std::string& chunk : c.chunks) {
      whole.feed(chunk);
      // A one-byte string_view per call, so every escape sequence and multi-byte character is cut
      // at every possible point.
      for (char byte : chunk) bytewise.feed(std::string_view(&byte, 1));
    }
    // Text and cursor are checked only on the chunk-fed screen; the next line ties the byte-fed
    // screen to it.
    EXPECT_EQ(screen_text(whole), c.text);
    EXPECT_EQ(whole.cursor(), c.cursor);
    // If a case passes for chunks but the byte-by-byte screen differs in any way same_screen
    // compares, the parser kept state wrongly across feed calls.
    EXPECT_TRUE(testing::same_screen(whole, bytewise));
    // check_invariants is expected to return an empty string, so any text it returns fails the
    // case and appears in the failure message.
    EXPECT_EQ(testing::check_invariants(whole, c.columns, c.rows), "");
  }
}

// Checks construction limits and the initial state of a default-sized screen.
TEST(TerminalScreen, NewScreenIsBlankAndSizesAreClamped) {
  // A size of zero in either direction is raised to one.
  TerminalScreen tiny(0, 0);
  EXPECT_EQ(tiny.columns(), 1u);
  EXPECT_EQ(tiny.row_count(), 1u);
  // On a 1x1 screen, 'a' fills the only cell and leaves a wrap pending at column 1. 'b' then
  // wraps, which scrolls the only row away, so "b" is left with the cursor at {1, 0}.
  tiny.feed("ab");
  EXPECT_EQ(screen_text(tiny), std::vector<std::string>{"b"});
  EXPECT_EQ(tiny.cursor(), Cursor(1, 0));
  EXPECT_EQ(testing::check_invariants(tiny, 1, 1), "");

  // Sizes far above the limits are cut to kMaxColumns and kMaxRows. The third argument is 0 here,
  // the history size as the selection tests use it.
  TerminalScreen huge(1'000'000, 1'000'000, 0);
  EXPECT_EQ(huge.columns(), TerminalScreen::kMaxColumns);
  EXPECT_EQ(huge.row_count(), TerminalScreen::kMaxRows);

  TerminalScreen fresh(80, 24);
  // rows() returns every screen row with the full column count, so each of the 24 rows must hold
  // exactly 80 blank cells.
  const auto rows = fresh.rows();
  ASSERT_EQ(rows.size(), 24u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 80u);
    for (const TerminalCell& cell : row) EXPECT_EQ(cell, TerminalCell::blank());
  }
  EXPECT_EQ(fresh.cursor(), Cursor(0, 0));
  // A new screen starts with the default pen, default modes and an empty history.
  EXPECT_TRUE(fresh.pen().is_default());
  EXPECT_EQ(fresh.modes(), TerminalModes{});
  EXPECT_EQ(fresh.history_size(), 0u);
}

// Checks that line feeds on the last row scroll by exactly one row each.
TEST(TerminalScreen, TwentyFiveLineFeedsScrollTwice) {
  TerminalScreen screen(80, 24);
  // Writes "row0" to "row23", each followed by CR. std::string(r < 23, '\n') adds one LF for rows
  // 0 to 22 and none after row 23, so the cursor ends at column 0 of the last row without
  // scrolling.
  for (int r = 0; r < 24; ++r) screen.feed("row" + std::to_string(r) + "\r" + std::string(r < 23, '\n'));
  EXPECT_EQ(screen.cursor(), Cursor(0, 23));
  // Two LFs on the bottom row scroll twice. "row0" and "row1" leave the screen, "row2" becomes row
  // 0, "row23" moves up to row 21, and two blank rows fill the bottom.
  screen.feed("\n\n");
  const auto text = screen_text(screen);
  EXPECT_EQ(text[0], "row2");
  EXPECT_EQ(text[21], "row23");
  EXPECT_EQ(text[22], "");
  EXPECT_EQ(text[23], "");
  EXPECT_EQ(screen.cursor(), Cursor(0, 23));
}

// Builds the expected CellStyle for a comparison. The loop visits each single bit from 1 up to
// attribute::kAll and sets it on or off from attributes. For example, kBold | kItalic turns those
// two on and every other attribute off, so the result does not depend on CellStyle's defaults.
CellStyle style(TerminalColor foreground, TerminalColor background = {}, std::uint16_t attributes = 0) {
  CellStyle s;
  s.set_foreground(foreground);
  s.set_background(background);
  for (std::uint16_t bit = 1; bit <= attribute::kAll; bit <<= 1) s.set(bit, (attributes & bit) != 0);
  return s;
}

// Each input ends with an X, so the first cell shows the style in force when X was written.
TEST(TerminalScreen, SelectGraphicRendition) {
  const TerminalColor def = TerminalColor::default_color();
  auto idx = TerminalColor::indexed;
  auto rgb = TerminalColor::rgb;
  using namespace attribute;
  struct Case {
    const char* input;
    CellStyle first_cell;
    // Left empty when the pen should still equal the first cell's style; given only when later
    // input such as "\x1b[0m" changes the pen after X.
    std::optional<CellStyle> pen = std::nullopt;  // the first cell's style unless given
  };
  // Expected results follow SGR parameter rules. An empty parameter counts as 0 and resets, so
  // "31;" ends on the default style. A colour with an out-of-range or missing value drops the
  // parameters it used but not the ones after it: in "38;5;256;1" the 1 still turns on bold.
  // Underline colour 58 is parsed and dropped, so only the italic after it applies.
  const std::vector<Case> cases = {
      {"\x1b[1;31mX", style(idx(1), def, kBold)},
      {"\x1b[1;31mX\x1b[0m", style(idx(1), def, kBold), style(def)},
      {"\x1b[1;31m\x1b[mX", style(def)},
      {"\x1b[1;31m\x1b[;mX", style(def)},
      {"\x1b[31;mX", style(def)},
      // Each attribute, and its own way off.
      {"\x1b[1;2;3;4;5;7;8;9mX", style(def, def, kBold | kDim | kItalic | kUnderline | kBlink | kReverse | kInvisible | kStrike)},
      {"\x1b[1;2;3;4;5;7;8;9;22;23;24;25;27;28;29mX", style(def)},
      {"\x1b[6mX", style(def, def, kBlink)},
      {"\x1b[21mX", style(def, def, kUnderline)},
      {"\x1b[4:3mX", style(def, def, kUnderline)},
      {"\x1b[4m\x1b[4:0mX", style(def)},
      // Colours: 8, 16, 256 and direct, in both forms, foreground and background.
      {"\x1b[30;47mX", style(idx(0), idx(7))},
      {"\x1b[97;100mX", style(idx(15), idx(8))},
      {"\x1b[1;35m\x1b[39;49mX", style(def, def, kBold)},
      {"\x1b[38;5;196;48;5;232mX", style(idx(196), idx(232))},
      {"\x1b[38:5:21mX", style(idx(21))},
      {"\x1b[38;2;1;2;3;48;2;250;251;252mX", style(rgb(1, 2, 3), rgb(250, 251, 252))},
      {"\x1b[38:2::10:20:30mX", style(rgb(10, 20, 30))},
      {"\x1b[38:2:10:20:30mX", style(rgb(10, 20, 30))},
      {"\x1b[48:2::1:2:3:4mX", style(def, rgb(1, 2, 3))},
      // Out-of-range and unfinished forms are dropped with the parameters they used.
      {"\x1b[38;5;256;1mX", style(def, def, kBold)},
      {"\x1b[38;2;1;2;300;4mX", style(def, def, kUnderline)},
      {"\x1b[38;5mX", style(def)},
      {"\x1b[32;38;2;1mX", style(idx(2))},
      {"\x1b[58;5;9;3mX", style(def, def, kItalic)},
      {"\x1b[58:2::1:2:3;3mX", style(def, def, kItalic)},
      // Unknown codes change nothing; a private marker or intermediate makes it another sequence.
      {"\x1b[33;10;26;50;53;60mX", style(idx(3))},
      {"\x1b[?1;32mX", style(def)},
      {"\x1b[>4;1mX", style(def)},
      {"\x1b[99999999999;33mX", style(idx(3))},
      {"\x1b[34m\xe4\xb8\xad", style(idx(4))},
  };
  // Each case gets its own 10x2 screen, so no pen state leaks between cases.
  for (const Case& c : cases) {
    // printable makes the escape bytes readable in the trace of a failing case.
    SCOPED_TRACE(testing::printable(c.input));
    TerminalScreen screen(10, 2);
    screen.feed(c.input);
    // Checks the style stored in the cell as well as the pen, because writing a character has to
    // copy the pen into the cell.
    EXPECT_EQ(screen.row(0)[0].style, c.first_cell);
    EXPECT_EQ(screen.pen(), c.pen.value_or(c.first_cell));
  }
}

// Erasing, inserting, deleting and scrolling fill the cells they clear with the pen's background
// only. Foreground and attributes are left out, and the pen itself does not change.
TEST(TerminalScreen, ErasingAndScrollingKeepOnlyTheBackground) {
  // The pen that "\x1b[1;4;31;44m" leaves behind, used below to check that no eraser changes it.
  const CellStyle red_on_blue = style(TerminalColor::indexed(1), TerminalColor::indexed(4),
                                      attribute::kBold | attribute::kUnderline);
  // A cleared cell under that pen: a space with the default foreground, background 4 and no
  // attributes.
  const TerminalCell blue_blank{U' ', style(TerminalColor::default_color(), TerminalColor::indexed(4))};
  // Each eraser with the row it leaves blank in the background colour.
  const std::pair<const char*, std::size_t> erasers[] = {
      {"\x1b[H\x1b[K", 0},   {"\x1b[H\x1b[2K", 0}, {"\x1b[H\x1b[J", 0}, {"\x1b[2J", 0}, {"\x1b[H\x1b[4X", 0},
      {"\x1b[H\x1b[4P", 0},  {"\x1b[H\x1b[4@", 0}, {"\x1b[H\x1b[M", 1}, {"\x1b[H\x1b[L", 0}, {"\x1b[S", 1},
      {"\x1b[T", 0}};
  for (const auto& [eraser, row] : erasers) {
    SCOPED_TRACE(testing::printable(eraser));
    TerminalScreen screen(4, 2);
    // Fills the single row of four columns with styled text, so that every cell the eraser touches
    // starts out non-blank.
    screen.feed("\x1b[1;4;31;44mabcd");
    screen.feed(eraser);
    // The first and last columns are checked so that an eraser that stops short of either end
    // shows.
    EXPECT_EQ(screen.row(row)[0], blue_blank);
    EXPECT_EQ(screen.row(row)[3], blue_blank);
    EXPECT_EQ(screen.pen(), red_on_blue);
  }
  // Rows scrolled in take the background too; with the default background they are blank.
  TerminalScreen screen(4, 2);
  // On a two-row screen, the three LFs scroll twice, and row 1 is a newly scrolled-in row under
  // the blue pen.
  screen.feed("\x1b[44mab\n\n\n");
  for (const TerminalCell& c : screen.row(1)) EXPECT_EQ(c, blue_blank);
  // After the pen resets, the next scrolled-in row is the plain blank cell, not a blue one.
  screen.feed("\x1b[0m\n");
  for (const TerminalCell& c : screen.row(1)) EXPECT_EQ(c, TerminalCell::blank());
  EXPECT_EQ(testing::check_invariants(screen, 4, 2), "");
}

// Each input is fed to a fresh screen and the whole TerminalModes value is compared, so a sequence
// that also changes an unrelated mode fails the case.
TEST(TerminalScreen, ModesFollowTheProgram) {
  struct Case {
    const char* input;
    TerminalModes expected;
  };
  // Starts from a default TerminalModes and applies the given change, so each expectation states
  // only the fields that differ from a new screen.
  auto modes = [](auto change) {
    TerminalModes m;
    change(m);
    return m;
  };
  // Some cases check how modes interact. Turning off any one mouse-tracking mode ("1003h" then
  // "1000l") leaves no tracking at all. Turning off encoding 1005 while SGR encoding (1006) is on
  // keeps SGR. The last two cases set many modes, then check that DECSTR ("\x1b[!p") and RIS
  // ("\x1bc") bring modes back to the defaults.
  const std::vector<Case> cases = {
      {"\x1b[?1h", modes([](auto& m) { m.application_cursor_keys = true; })},
      {"\x1b[?1h\x1b[?1l", {}},
      {"\x1b=", modes([](auto& m) { m.application_keypad = true; })},
      {"\x1b=\x1b>", {}},
      {"\x1b[?66h", modes([](auto& m) { m.application_keypad = true; })},
      {"\x1b[?2004h", modes([](auto& m) { m.bracketed_paste = true; })},
      {"\x1b[?1004h", modes([](auto& m) { m.focus_events = true; })},
      {"\x1b[?1007h", modes([](auto& m) { m.alternate_scroll = true; })},
      {"\x1b[?25l", modes([](auto& m) { m.cursor_visible = false; })},
      {"\x1b[?25l\x1b[?25h", {}},
      {"\x1b[?5h", modes([](auto& m) { m.reverse_video = true; })},
      {"\x1b[?12h", modes([](auto& m) { m.cursor_blinking = true; })},
      {"\x1b[4 q", modes([](auto& m) { m.cursor_shape = CursorShape::Underline; })},
      {"\x1b[5 q", modes([](auto& m) { m.cursor_shape = CursorShape::Bar; m.cursor_blinking = true; })},
      {"\x1b[5 q\x1b[0 q", modes([](auto& m) { m.cursor_blinking = true; })},
      {"\x1b[?9h", modes([](auto& m) { m.mouse_tracking = MouseTracking::Presses; })},
      {"\x1b[?1000h", modes([](auto& m) { m.mouse_tracking = MouseTracking::Buttons; })},
      {"\x1b[?1000h\x1b[?1002h", modes([](auto& m) { m.mouse_tracking = MouseTracking::Drag; })},
      {"\x1b[?1003h\x1b[?1000l", {}},
      {"\x1b[?1006h", modes([](auto& m) { m.mouse_encoding = MouseEncoding::Sgr; })},
      {"\x1b[?1006h\x1b[?1005l", modes([](auto& m) { m.mouse_encoding = MouseEncoding::Sgr; })},
      {"\x1b[?1006h\x1b[?1006l", {}},
      {"\x1b[?1005h", modes([](auto& m) { m.mouse_encoding = MouseEncoding::Utf8; })},
      {"\x1b[?1015h", modes([](auto& m) { m.mouse_encoding = MouseEncoding::Urxvt; })},
      {"\x1b[?1049h", modes([](auto& m) { m.alternate_screen = true; })},
      {"\x1b[?7l", modes([](auto& m) { m.autowrap = false; })},
      {"\x1b[?6h", modes([](auto& m) { m.origin = true; })},
      {"\x1b[4h", modes([](auto& m) { m.insert = true; })},
      {"\x1b[20h", modes([](auto& m) { m.newline = true; })},
      {"\x1b[?69h", modes([](auto& m) { m.left_right_margins = true; })},
      // Several modes in one sequence; DECSTR and RIS undo what a program left behind.
      {"\x1b[?1;2004;1000h", modes([](auto& m) {
         m.application_cursor_keys = true;
         m.bracketed_paste = true;
         m.mouse_tracking = MouseTracking::Buttons;
       })},
      {"\x1b[?1h\x1b=\x1b[4h\x1b[?25l\x1b[!p", {}},
      {"\x1b[?1;2004;1000;1006;1049h\x1b[?25l\x1b" "c", {}},
  };
  // Fresh 10x3 screen per case, so modes never carry over from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::printable(c.input));
    TerminalScreen screen(10, 3);
    screen.feed(c.input);
    EXPECT_EQ(screen.modes(), c.expected);
  }
}

// title_generation counts title changes, so the tests compare it against a starting value instead
// of a fixed number.
TEST(TerminalScreen, TitleIsBoundedAndCleanedAndCountsChanges) {
  TerminalScreen screen(10, 2);
  EXPECT_EQ(screen.title(), "");
  const std::uint64_t start = screen.title_generation();
  // OSC 0 ended by BEL sets the title.
  screen.feed("\x1b]0;one\x07");
  EXPECT_EQ(screen.title(), "one");
  // OSC 2 ended by ESC backslash also sets it, and semicolons after the first belong to the title
  // text.
  screen.feed("\x1b]2;two;with;semicolons\x1b\\");
  EXPECT_EQ(screen.title(), "two;with;semicolons");
  // OSC 1 leaves the title as it was and does not count as a change, which is why only two changes
  // are counted by the next check.
  screen.feed("\x1b]1;icon only\x07");
  EXPECT_EQ(screen.title(), "two;with;semicolons");
  EXPECT_EQ(screen.title_generation(), start + 2);
  // Bad bytes become U+FFFD and controls go; a long title is cut at a character boundary.
  screen.feed("\x1b]2;a\xffz\x01\xc2\x85" "b\x07");
  EXPECT_EQ(screen.title(), "a\ufffdzb");
  // 300 bytes are cut to kMaxTitleBytes.
  screen.feed("\x1b]2;" + std::string(300, 'x') + "\x07");
  EXPECT_EQ(screen.title(), std::string(TerminalScreen::kMaxTitleBytes, 'x'));
  // The two-byte é would cross the byte limit, so it is dropped whole rather than split, leaving
  // only the 255 x's.
  screen.feed("\x1b]2;" + std::string(255, 'x') + "\u00e9\x07");
  EXPECT_EQ(screen.title(), std::string(255, 'x'));
  // The title stack of XTWINOPS 22 and 23, as vim uses it.
  screen.feed("\x1b]2;shell\x07\x1b[22;0t\x1b]2;editor\x07");
  EXPECT_EQ(screen.title(), "editor");
  const std::uint64_t before_pop = screen.title_generation();
  // XTWINOPS 23 pops "shell" back, and the pop counts as one title change.
  screen.feed("\x1b[23;0t");
  EXPECT_EQ(screen.title(), "shell");
  EXPECT_EQ(screen.title_generation(), before_pop + 1);
  // Popping more times than anything was pushed leaves the title as it was.
  screen.feed("\x1b[23;0t\x1b[23;0t");
  EXPECT_EQ(screen.title(), "shell");
}

// palette_override returns nothing for an entry the program never set, and a value once OSC 4 has
// set that entry.
TEST(TerminalScreen, PaletteChangesAreKeptUntilReset) {
  TerminalScreen screen(10, 2);
  EXPECT_FALSE(screen.palette_override(1));
  // One OSC 4 can set several index;colour pairs. "rgb:f/0/fff" gives 0xFF00FF, so one hex digit
  // and three hex digits both scale to a full byte. The query "?", index 300 and an unparsable
  // colour set nothing, and the pairs before them still take effect.
  screen.feed("\x1b]4;1;rgb:ff/80/00;2;#102030;3;rgb:f/0/fff;4;?;300;#ffffff;5;nonsense\x07");
  EXPECT_EQ(screen.palette_override(1), 0xFF8000u);
  EXPECT_EQ(screen.palette_override(2), 0x102030u);
  EXPECT_EQ(screen.palette_override(3), 0xFF00FFu);
  EXPECT_FALSE(screen.palette_override(4));
  EXPECT_FALSE(screen.palette_override(5));
  // Saved so the reset below can be shown to bump the generation.
  const std::uint64_t generation = screen.palette_generation();
  // OSC 104 with an index resets only that entry; entry 2 keeps its override.
  screen.feed("\x1b]104;1\x07");
  EXPECT_FALSE(screen.palette_override(1));
  EXPECT_EQ(screen.palette_override(2), 0x102030u);
  EXPECT_GT(screen.palette_generation(), generation);
  // OSC 104 with no index resets every entry.
  screen.feed("\x1b]104\x07");
  EXPECT_FALSE(screen.palette_override(2));
}

// DEL (0x7f) is written into a cell like a printable character and moves the cursor one column.
TEST(TerminalScreen, DelIsPrintedAsACharacter) {
  TerminalScreen screen(5, 1);
  screen.feed("a\x7f");
  EXPECT_EQ(screen.row(0)[1].ch, U'\x7f');
  EXPECT_EQ(screen.cursor(), Cursor(2, 0));
}

// rows() returns a snapshot that later output does not change.
TEST(TerminalScreen, RowsIsAnIndependentCopy) {
  TerminalScreen screen(3, 2);
  screen.feed("abc");
  // Taken before the clear and the scroll. If rows() returned a view of live storage, before would
  // change with the screen.
  const auto before = screen.rows();
  screen.feed("\x1b[2J" "xyz\r\n\n");
  EXPECT_EQ(before[0][0].ch, U'a');
  EXPECT_EQ(before[0][2].ch, U'c');
  EXPECT_EQ(screen.row(0)[0], TerminalCell::blank());
}

// Rows that are written in pieces, erased in part and scrolled keep exactly what was
// written where: the stored shortcuts (one style per row, blanking left for later) must
// never show.
TEST(TerminalScreen, PartialWritesAndErasesKeepEveryCell) {
  // An 8x3 screen, so the first row's eight letters end with a wrap pending.
  TerminalScreen screen(8, 3);
  // Row 0 gets red "abcdefgh". Row 1 gets green "ij", then green "kl" at columns 4 and 5, then an
  // unstyled "m" at column 1. Row 2 gets blue-background "no", and EL fills the rest of that row
  // with the blue background before the pen resets.
  screen.feed("\x1b[31mabcdefgh\r\n\x1b[32mij\x1b[5Gkl\x1b[0m\x1b[2Gm\r\n\x1b[44mno\x1b[K\x1b[0m");
  // EL 0 at column 2 and EL 1 at column 5 between them clear all of row 0. DCH 3 at the start of
  // row 1 removes "i", "m" and "j", so "kl" moves to columns 1 and 2. A red "p" lands at column 4
  // of row 2, among the blue-background blanks.
  screen.feed("\x1b[1;3H\x1b[K\x1b[1;6H\x1b[1K\x1b[2;1H\x1b[3P\x1b[3;5H\x1b[31mp");
  const TerminalColor def = TerminalColor::default_color();
  auto idx = TerminalColor::indexed;
  const std::vector<std::vector<TerminalCell>> expected = {
      {{U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}}},
      {{U' ', {}}, {U'k', style(idx(2))}, {U'l', style(idx(2))}, {U' ', {}}, {U' ', {}}, {U' ', {}}, {U' ', {}},
       {U' ', {}}},
      {{U'n', style(def, idx(4))}, {U'o', style(def, idx(4))}, {U' ', style(def, idx(4))}, {U' ', style(def, idx(4))},
       {U'p', style(idx(1))}, {U' ', style(def, idx(4))}, {U' ', style(def, idx(4))}, {U' ', style(def, idx(4))}},
  };
  // Compares every cell, so a style that covers a whole row, or blanking left undone, would show
  // as a wrong cell.
  EXPECT_EQ(screen.rows(), expected);
  // The same empty-string invariant check as in FeedTable, here after mixed partial writes, erases
  // and deletes.
  EXPECT_EQ(testing::check_invariants(screen, 8, 3), "");
}

}  // namespace
}  // namespace remote::vt
