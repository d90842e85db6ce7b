/*
 * Tests for encode_key, which turns a KeyEvent and the current TerminalModes into the bytes sent
 * to the terminal. Each test builds a table of Case values (a label, an event, the expected bytes
 * and the modes, which default to none) and hands it to check, which encodes every event and
 * compares the result with the expected bytes. The three tables cover keys with no modes set,
 * modifiers encoded the xterm way, and the application cursor and keypad modes.
 */
#include "vt/key_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_test_support.h"

namespace remote::vt {
namespace {

using kivo::ui::Key;
using kivo::ui::KeyEvent;
using kivo::ui::Modifiers;

// Builds a pressed named key. The physical code comes last and is usually left empty, because only
// the keypad cases tell keys apart by their code.
KeyEvent named(std::string name, std::string text = {}, Modifiers modifiers = {}, std::string code = {}) {
  return KeyEvent{Key::named(std::move(name)), std::move(code), modifiers, std::move(text), true, false};
}

// Builds a pressed character key. Value and text are separate so that a case can give the key and
// the text it produced different values, or give no text at all.
KeyEvent character(std::string value, std::string text, Modifiers modifiers = {}, std::string code = {}) {
  return KeyEvent{Key::character(std::move(value)), std::move(code), modifiers, std::move(text), true, false};
}

// Presets for the modifier tables. kEverything also sets super, and the Control+Shift+Alt+End case
// shows that super is dropped: the parameter is 1 + shift 1 + alt 2 + control 4 = 8, giving
// "\x1b[1;8F".
const Modifiers kControl{.control = true};
const Modifiers kShift{.shift = true};
const Modifiers kAlt{.alt = true};
const Modifiers kSuper{.super = true};
const Modifiers kControlShift{.control = true, .shift = true};
const Modifiers kEverything{.control = true, .shift = true, .alt = true, .super = true};

// Turns on application cursor keys (DECCKM) and leaves every other mode at its default, so a case
// tests that one mode alone.
TerminalModes cursor_keys() {
  TerminalModes modes;
  modes.application_cursor_keys = true;
  return modes;
}

// Turns on application keypad (DECKPAM) and nothing else.
TerminalModes keypad() {
  TerminalModes modes;
  modes.application_keypad = true;
  return modes;
}

struct Case {
  const char* name;
  KeyEvent event;
  std::string bytes;
  TerminalModes modes = {};
};

// Both sides pass through printable before comparing, so a failure shows escapes and control bytes
// in readable form. SCOPED_TRACE adds the case label to the failure.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::printable(encode_key(c.event, c.modes)), testing::printable(c.bytes));
  }
}

// Shows the rules without modifiers. Releases send nothing. Backspace sends DEL even when its text
// is "\b". F13 to F24 are encoded as Shift+F1 to Shift+F12. A character key's text wins over its
// value, and the value is sent only when there is no text.
TEST(KeyEncoding, KeysWithoutModes) {
  // Releases are made by building a pressed event and then clearing pressed, because the builders
  // always create presses.
  KeyEvent release = character("a", "a");
  release.pressed = false;
  KeyEvent enter_release = named("Enter");
  enter_release.pressed = false;
  check({
      {"Enter", named("Enter"), "\r"},
      {"Tab", named("Tab"), "\t"},
      {"named Space", named("Space"), " "},
      {"ArrowUp", named("ArrowUp"), "\x1b[A"},
      {"ArrowDown", named("ArrowDown"), "\x1b[B"},
      {"ArrowRight", named("ArrowRight"), "\x1b[C"},
      {"ArrowLeft", named("ArrowLeft"), "\x1b[D"},
      {"Home", named("Home"), "\x1b[H"},
      {"End", named("End"), "\x1b[F"},
      {"Backspace", named("Backspace", "\b"), "\x7f"},
      {"Delete", named("Delete"), "\x1b[3~"},
      {"Insert", named("Insert"), "\x1b[2~"},
      {"PageUp", named("PageUp"), "\x1b[5~"},
      {"PageDown", named("PageDown"), "\x1b[6~"},
      {"Escape", named("Escape", "\x1b"), "\x1b"},
      {"F1", named("F1"), "\x1bOP"},
      {"F4", named("F4"), "\x1bOS"},
      {"F5", named("F5"), "\x1b[15~"},
      {"F6", named("F6"), "\x1b[17~"},
      {"F10", named("F10"), "\x1b[21~"},
      {"F11", named("F11"), "\x1b[23~"},
      {"F12", named("F12"), "\x1b[24~"},
      {"F13 is Shift+F1", named("F13"), "\x1b[1;2P"},
      {"F17 is Shift+F5", named("F17"), "\x1b[15;2~"},
      {"F24 is Shift+F12", named("F24"), "\x1b[24;2~"},
      {"other named key with text", named("Dead", "\xc2\xb4"), "\xc2\xb4"},
      {"other named key without text", named("ContextMenu"), ""},
      {"plain letter", character("a", "a"), "a"},
      {"text wins over the key", character("a", "A", kShift), "A"},
      {"no text sends the key", character("q", ""), "q"},
      {"character space", character(" ", " "), " "},
      {"UTF-8 text", character("\xe4\xb8\xad", "\xe4\xb8\xad"), "\xe4\xb8\xad"},
      {"Super is not sent", character("x", "x", kSuper), "x"},
      {"empty key", character("", ""), ""},
      {"character release", release, ""},
      {"named release", enter_release, ""},
  });
}

// Control on a letter keeps its low five bits, whatever its case: 'c' (0x63) and 'C' (0x43) both
// become 0x03. Digits 2 to 8 follow the VT control-code mapping, while Control+1 has no such code
// and sends its text. F13 with Control also adds Shift, giving the parameter 1+1+4 = 6.
TEST(KeyEncoding, ModifiersFollowXterm) {
  check({
      // Cursor, editing and function keys carry the modifier as a parameter.
      {"Shift+ArrowUp", named("ArrowUp", "", kShift), "\x1b[1;2A"},
      {"Alt+ArrowLeft", named("ArrowLeft", "", kAlt), "\x1b[1;3D"},
      {"Control+ArrowRight", named("ArrowRight", "", kControl), "\x1b[1;5C"},
      {"Control+Shift+Home", named("Home", "", kControlShift), "\x1b[1;6H"},
      {"Control+Shift+Alt+End", named("End", "", kEverything), "\x1b[1;8F"},
      {"Shift+Delete", named("Delete", "", kShift), "\x1b[3;2~"},
      {"Control+PageDown", named("PageDown", "", kControl), "\x1b[6;5~"},
      {"Shift+F1", named("F1", "", kShift), "\x1b[1;2P"},
      {"Control+F5", named("F5", "", kControl), "\x1b[15;5~"},
      {"Control+F13 is Control+Shift+F1", named("F13", "", kControl), "\x1b[1;6P"},
      {"Super alone is no modifier", named("ArrowUp", "", kSuper), "\x1b[A"},
      // Tab, Enter, Backspace and Escape.
      {"Shift+Tab", named("Tab", "", kShift), "\x1b[Z"},
      {"Alt+Enter", named("Enter", "", kAlt), "\x1b\r"},
      {"Control+Backspace", named("Backspace", "", kControl), "\x08"},
      {"Alt+Backspace", named("Backspace", "", kAlt), "\x1b\x7f"},
      {"Control+Space", named("Space", "", kControl), std::string(1, '\0')},
      // Control with letters and the punctuation keys that have a control code.
      {"Control+C", character("C", "", kControl), "\x03"},
      {"Control+c", character("c", "c", kControl), "\x03"},
      {"Control+A", character("a", "", kControl), "\x01"},
      {"Control+Z", character("z", "", kControl), "\x1a"},
      {"Control+Shift+W", character("W", "", kControlShift), "\x17"},
      {"Control+space", character(" ", " ", kControl), std::string(1, '\0')},
      {"Control+2", character("2", "2", kControl), std::string(1, '\0')},
      {"Control+@", character("@", "", kControl), std::string(1, '\0')},
      {"Control+[", character("[", "", kControl), "\x1b"},
      {"Control+3", character("3", "3", kControl), "\x1b"},
      {"Control+backslash", character("\\", "", kControl), "\x1c"},
      {"Control+]", character("]", "", kControl), "\x1d"},
      {"Control+6", character("6", "6", kControl), "\x1e"},
      {"Control+_", character("_", "", kControl), "\x1f"},
      {"Control+/", character("/", "/", kControl), "\x1f"},
      {"Control+8", character("8", "8", kControl), "\x7f"},
      {"Control+1 sends its text", character("1", "1", kControl), "1"},
      {"Control+non-ASCII letter", character("\xc3\xa9", "\xc3\xa9", kControl), "\xc3\xa9"},
      {"Control with empty key", character("", "", kControl), ""},
      // Alt sends ESC first, for the Meta bindings of readline and emacs.
      {"Alt+b", character("b", "b", kAlt), "\x1b" "b"},
      {"Alt+Shift+B", character("B", "B", {.shift = true, .alt = true}), "\x1b" "B"},
      {"Alt+Control+x", character("x", "", {.control = true, .alt = true}), "\x1b\x18"},
      {"Alt+UTF-8", character("\xc3\xa9", "\xc3\xa9", kAlt), "\x1b\xc3\xa9"},
  });
}

// DECCKM switches unmodified arrows and Home/End to SS3 and keeps the CSI form when a modifier is
// held. DECKPAM is chosen from the event's code, not its key. NumpadEnter always gets SS3 "M",
// other keypad keys get SS3 only when they produced no text, and the main Enter key stays "\r".
TEST(KeyEncoding, ApplicationModes) {
  check({
      // DECCKM: cursor keys and Home/End as SS3; with modifiers the CSI form stays.
      {"DECCKM ArrowUp", named("ArrowUp"), "\x1bOA", cursor_keys()},
      {"DECCKM ArrowLeft", named("ArrowLeft"), "\x1bOD", cursor_keys()},
      {"DECCKM Home", named("Home"), "\x1bOH", cursor_keys()},
      {"DECCKM End", named("End"), "\x1bOF", cursor_keys()},
      {"DECCKM Shift+ArrowUp", named("ArrowUp", "", kShift), "\x1b[1;2A", cursor_keys()},
      {"DECCKM leaves Delete alone", named("Delete"), "\x1b[3~", cursor_keys()},
      {"DECCKM leaves the keypad alone", named("Enter", "", {}, "NumpadEnter"), "\r", cursor_keys()},
      // DECKPAM: the keypad's Enter always; the other keys when they produced no text.
      {"keypad Enter", named("Enter", "", {}, "NumpadEnter"), "\x1bOM", keypad()},
      {"keypad 5 without Num Lock", named("Unidentified", "", {}, "Numpad5"), "\x1bOu", keypad()},
      {"keypad / without text", named("Unidentified", "", {}, "NumpadDivide"), "\x1bOo", keypad()},
      {"keypad digit with Num Lock", character("7", "7", {}, "Numpad7"), "7", keypad()},
      {"keypad + with text", character("+", "+", {}, "NumpadAdd"), "+", keypad()},
      {"main Enter in keypad mode", named("Enter", "", {}, "Enter"), "\r", keypad()},
      {"keypad Enter without the mode", named("Enter", "", {}, "NumpadEnter"), "\r"},
  });
}

}  // namespace
}  // namespace remote::vt
