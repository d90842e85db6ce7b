#pragma once
// What the input side sends besides keys, following the modes the remote program set:
// pasted text, pointer events, focus changes and the wheel on the alternate screen.

#include <cstddef>
#include <string>
#include <string_view>

#include "vt/modes.h"

namespace remote::vt {

inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

// Pasted text as the shell should receive it: line ends (CR LF, LF) become CR, as typed
// Enter does, and with bracketed paste on the text is wrapped in the paste markers. The
// end marker is taken out of the text wherever it appears, so a paste can never end the
// bracket early and have the rest run as typed commands.
std::string encode_paste(std::string_view text, const TerminalModes& modes);

enum class MouseButton : std::uint8_t { Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight, None };
enum class MouseAction : std::uint8_t { Press, Release, Move };

struct MouseEvent {
  MouseAction action = MouseAction::Press;
  // For Move: the button held down, or None.
  MouseButton button = MouseButton::Left;
  std::size_t column = 0;  // cell, 0-based
  std::size_t row = 0;
  bool shift = false;
  bool alt = false;
  bool control = false;
};

// The report for a pointer event under the current tracking mode and encoding; empty when
// the program did not ask for this kind of event, or when the position cannot be written
// in the encoding (past column or row 223 in the default one, 2015 in UTF-8).
std::string encode_mouse(const MouseEvent& event, const TerminalModes& modes);

// ESC [ I or ESC [ O when the program asked for focus reports, else empty.
std::string encode_focus(bool focused, const TerminalModes& modes);

// With alternate scroll (1007) on the alternate screen and no mouse tracking, a wheel
// turn of `lines` (positive away from the user) is sent as that many cursor-up or
// cursor-down keys; otherwise empty, and the wheel is the view's.
std::string encode_wheel_as_keys(int lines, const TerminalModes& modes);

}  // namespace remote::vt
