#pragma once
// The modes a remote program sets on the terminal that decide what the input side sends
// (keys, mouse, paste, focus) and how the screen is drawn.

#include <cstdint>

namespace remote::vt {

// Which pointer events a program asked for (DEC private modes 9, 1000, 1002, 1003).
enum class MouseTracking : std::uint8_t {
  Off,
  Presses,   // 9: button presses only
  Buttons,   // 1000: presses, releases and the wheel
  Drag,      // 1002: also motion while a button is held
  Motion,    // 1003: also motion with no button held
};

// How a pointer event is written (the default, or modes 1005, 1006, 1015).
enum class MouseEncoding : std::uint8_t {
  Default,  // ESC [ M and three bytes; positions up to 223
  Utf8,     // the three values as UTF-8 characters; positions up to 2015
  Sgr,      // ESC [ < b ; x ; y M or m; any position
  Urxvt,    // ESC [ b ; x ; y M; any position
};

// DECSCUSR: the cursor's shape as the program asked for it.
enum class CursorShape : std::uint8_t { Block, Underline, Bar };

struct TerminalModes {
  // Input.
  bool application_cursor_keys = false;  // DECCKM: cursor keys send ESC O A … instead of ESC [ A
  bool application_keypad = false;       // DECKPAM / DECNKM: the keypad sends ESC O p …
  bool bracketed_paste = false;          // 2004: pasted text is wrapped in ESC [ 200~ … ESC [ 201~
  bool focus_events = false;             // 1004: focus changes are reported as ESC [ I / ESC [ O
  bool alternate_scroll = false;         // 1007: on the alternate screen the wheel sends cursor keys
  MouseTracking mouse_tracking = MouseTracking::Off;
  MouseEncoding mouse_encoding = MouseEncoding::Default;

  // Screen.
  bool cursor_visible = true;     // DECTCEM
  bool cursor_blinking = false;   // from DECSCUSR or mode 12
  CursorShape cursor_shape = CursorShape::Block;
  bool reverse_video = false;     // DECSCNM: the whole screen drawn with colours swapped
  bool alternate_screen = false;  // 47, 1047, 1049
  bool autowrap = true;           // DECAWM
  bool origin = false;            // DECOM
  bool insert = false;            // IRM
  bool newline = false;           // LNM: line feed also returns the carriage
  bool left_right_margins = false;  // DECLRMM

  friend bool operator==(const TerminalModes&, const TerminalModes&) = default;
};

}  // namespace remote::vt
