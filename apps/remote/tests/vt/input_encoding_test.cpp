/*
 * Tests how user input becomes bytes for the program in the terminal: pasted text, mouse reports,
 * focus changes and wheel turns sent as arrow keys. Each test builds TerminalModes to choose a
 * behaviour, calls the encoder and compares its output with the expected bytes. Most cases sit in
 * tables of named cases run under SCOPED_TRACE, so a failure names its case. Byte comparisons go
 * through testing::printable, so a mismatch shows readable escapes.
 */
#include "vt/input_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_test_support.h"

namespace remote::vt {
namespace {

// Only bracketed paste is on; every other mode keeps its default.
TerminalModes bracketed() {
  TerminalModes modes;
  modes.bracketed_paste = true;
  return modes;
}

TEST(PasteEncoding, LineEndsAndMarkers) {
  struct Case {
    const char* name;
    std::string text;
    TerminalModes modes;
    std::string bytes;
  };
  const std::string start(kPasteStart);
  const std::string end(kPasteEnd);
  // In the rebuilt-marker case, removing the inner ESC [ 201 ~ from x ESC [ 20 ESC [ 201 ~ 1 ~ y
  // leaves x ESC [ 201 ~ y, and that marker is removed in turn. In the split case CR LF becomes
  // one CR, so ESC [ 20 CR 1 ~ is no marker and stays.
  const std::vector<Case> cases = {
      {"plain text", "ls -l", {}, "ls -l"},
      {"LF becomes CR", "a\nb\n", {}, "a\rb\r"},
      {"CR LF becomes one CR", "a\r\nb", {}, "a\rb"},
      {"lone CR stays", "a\rb", {}, "a\rb"},
      {"tabs and UTF-8 stay", "\tcaf\xc3\xa9", {}, "\tcaf\xc3\xa9"},
      {"bracketed", "echo hi\n", bracketed(), start + "echo hi\r" + end},
      {"empty bracketed", "", bracketed(), start + end},
      // The end marker in the text cannot close the bracket early, however it is hidden.
      {"end marker removed", "a\x1b[201~rm -rf ~\n", bracketed(), start + "arm -rf ~\r" + end},
      {"end marker removed without brackets", "a\x1b[201~b", {}, "ab"},
      {"marker rebuilt by removal is removed", "x\x1b[20\x1b[201~1~y", bracketed(), start + "xy" + end},
      {"marker split by CR LF", "\x1b[20\r\n1~", bracketed(), start + "\x1b[20\r1~" + end},
      {"start marker is only text", "\x1b[200~", bracketed(), start + start + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::printable(encode_paste(c.text, c.modes)), testing::printable(c.bytes));
  }
}

// The default encoding is the byte form the cases below expect, ESC [ M followed by three bytes.
TerminalModes mouse(MouseTracking tracking, MouseEncoding encoding = MouseEncoding::Default) {
  TerminalModes modes;
  modes.mouse_tracking = tracking;
  modes.mouse_encoding = encoding;
  return modes;
}

// Column and row are 0-based here; every encoding tested reports them 1-based.
MouseEvent event(MouseAction action, MouseButton button, std::size_t column, std::size_t row) {
  return MouseEvent{action, button, column, row};
}

TEST(MouseEncoding, ReportsFollowTrackingAndEncoding) {
  using enum MouseAction;
  using enum MouseButton;
  using Tracking = MouseTracking;
  using Encoding = MouseEncoding;
  // Shift, Alt and Control add 4, 8 and 16 to the button code, so in the byte form a left press
  // becomes 28 + 32 = 0x3c. Presses-only tracking drops them.
  MouseEvent with_modifiers = event(Press, Left, 0, 0);
  with_modifiers.shift = true;
  with_modifiers.alt = true;
  with_modifiers.control = true;
  struct Case {
    const char* name;
    MouseEvent event;
    TerminalModes modes;
    std::string bytes;
  };
  // In the byte form each value is 32 plus the button code, or 33 plus the 0-based position. A
  // right press (code 2) at column 2, row 3 gives 0x22, 0x23, 0x24. A release uses code 3, motion
  // adds 32, and the wheel uses 64 and 65, so a left drag is 0x40 and wheel down is 0x61.
  const std::vector<Case> cases = {
      {"no tracking", event(Press, Left, 0, 0), {}, ""},
      // Which events each mode reports.
      {"X10 press", event(Press, Right, 2, 3), mouse(Tracking::Presses), "\x1b[M\x22\x23\x24"},
      {"X10 no release", event(Release, Left, 0, 0), mouse(Tracking::Presses), ""},
      {"X10 no wheel", event(Press, WheelUp, 0, 0), mouse(Tracking::Presses), ""},
      {"X10 no modifiers", with_modifiers, mouse(Tracking::Presses), "\x1b[M\x20\x21\x21"},
      {"1000 press", event(Press, Left, 0, 0), mouse(Tracking::Buttons), "\x1b[M\x20\x21\x21"},
      {"1000 release", event(Release, Middle, 9, 4), mouse(Tracking::Buttons), "\x1b[M\x23\x2a\x25"},
      {"1000 wheel", event(Press, WheelDown, 0, 0), mouse(Tracking::Buttons), "\x1b[M\x61\x21\x21"},
      {"1000 no motion", event(Move, Left, 1, 1), mouse(Tracking::Buttons), ""},
      {"1000 modifiers", with_modifiers, mouse(Tracking::Buttons), "\x1b[M\x3c\x21\x21"},
      {"1002 drag", event(Move, Left, 1, 1), mouse(Tracking::Drag), "\x1b[M\x40\x22\x22"},
      {"1002 no plain motion", event(Move, None, 1, 1), mouse(Tracking::Drag), ""},
      {"1003 plain motion", event(Move, None, 1, 1), mouse(Tracking::Motion), "\x1b[M\x43\x22\x22"},
      {"no wheel release", event(Release, WheelUp, 0, 0), mouse(Tracking::Motion), ""},
      // Positions past what the encoding can carry are not reported.
      {"default encoding at 222", event(Press, Left, 222, 0), mouse(Tracking::Buttons), "\x1b[M\x20\xff\x21"},
      {"default encoding past 223", event(Press, Left, 223, 0), mouse(Tracking::Buttons), ""},
      // SGR: any position, the released button named, 'm' for a release.
      {"SGR press", event(Press, Left, 0, 0), mouse(Tracking::Buttons, Encoding::Sgr), "\x1b[<0;1;1M"},
      {"SGR release", event(Release, Right, 299, 99), mouse(Tracking::Buttons, Encoding::Sgr), "\x1b[<2;300;100m"},
      {"SGR drag", event(Move, Middle, 4, 5), mouse(Tracking::Drag, Encoding::Sgr), "\x1b[<33;5;6M"},
      {"SGR wheel with Control", [] {
         // Wheel up is 64, and Control adds 16, giving 80; SGR writes numbers in decimal with
         // 1-based positions.
         MouseEvent e = event(Press, WheelUp, 9, 9);
         e.control = true;
         return e;
       }(), mouse(Tracking::Buttons, Encoding::Sgr), "\x1b[<80;10;10M"},
      {"SGR far away", event(Press, Left, 999, 999), mouse(Tracking::Buttons, Encoding::Sgr), "\x1b[<0;1000;1000M"},
      // UTF-8 (1005) and urxvt (1015).
      {"UTF-8 small", event(Press, Left, 0, 0), mouse(Tracking::Buttons, Encoding::Utf8), "\x1b[M\x20\x21\x21"},
      {"UTF-8 wide column", event(Press, Left, 300, 0), mouse(Tracking::Buttons, Encoding::Utf8),
       "\x1b[M\x20\xc5\x8d\x21"},
      {"UTF-8 past 2015", event(Press, Left, 2015, 0), mouse(Tracking::Buttons, Encoding::Utf8), ""},
      {"urxvt press", event(Press, Left, 299, 0), mouse(Tracking::Buttons, Encoding::Urxvt), "\x1b[32;300;1M"},
      {"urxvt release", event(Release, Right, 0, 0), mouse(Tracking::Buttons, Encoding::Urxvt), "\x1b[35;1;1M"},
  };
  // Column 222 becomes 255, the largest byte, while 223 would need 256, so nothing is sent. The
  // UTF-8 form writes 333 for column 300 as C5 8D and stops at 2015, whose value 2048 needs three
  // bytes. urxvt sends the byte-form code in decimal: 32 for a left press, and 35 for any release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::printable(encode_mouse(c.event, c.modes)), testing::printable(c.bytes));
  }
}

// Focus reports and wheel-as-keys both stay empty until their modes are set.
TEST(FocusAndWheel, OnlyWhenAskedFor) {
  TerminalModes modes;
  EXPECT_EQ(encode_focus(true, modes), "");
  modes.focus_events = true;
  EXPECT_EQ(encode_focus(true, modes), "\x1b[I");
  EXPECT_EQ(encode_focus(false, modes), "\x1b[O");

  TerminalModes wheel;
  EXPECT_EQ(encode_wheel_as_keys(2, wheel), "");
  wheel.alternate_scroll = true;
  EXPECT_EQ(encode_wheel_as_keys(2, wheel), "");  // main screen: the view scrolls
  // Only with alternate scroll on the alternate screen are wheel steps sent as cursor keys: up for
  // a positive count, down for a negative one, one key per step.
  wheel.alternate_screen = true;
  EXPECT_EQ(encode_wheel_as_keys(2, wheel), "\x1b[A\x1b[A");
  EXPECT_EQ(encode_wheel_as_keys(-1, wheel), "\x1b[B");
  // Application cursor keys switch each arrow from ESC [ A to ESC O A.
  wheel.application_cursor_keys = true;
  EXPECT_EQ(encode_wheel_as_keys(1, wheel), "\x1bOA");
  // A huge count is capped at 64 arrows of three bytes each.
  EXPECT_EQ(encode_wheel_as_keys(1'000'000, wheel).size(), 64u * 3);
  wheel.mouse_tracking = MouseTracking::Buttons;
  EXPECT_EQ(encode_wheel_as_keys(1, wheel), "");  // the program gets wheel reports instead
}

}  // namespace
}  // namespace remote::vt
