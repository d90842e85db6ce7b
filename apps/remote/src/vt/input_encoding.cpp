/*
 * Turns pasted text, pointer events, focus changes and wheel turns into the bytes the remote
 * program expects, each one gated by the TerminalModes it set. encode_mouse asks reported()
 * whether the tracking mode wants the event, then builds a button code from button_code plus
 * motion and modifier bits, and finally writes that code in the chosen encoding. The default and
 * UTF-8 encodings also check the position against a limit, and UTF-8 writes its values through
 * append_utf8_value. An empty result means nothing is sent.
 */
#include "vt/input_encoding.h"

#include <algorithm>
#include <cstdint>

namespace remote::vt {

namespace {

// A value of the default and UTF-8 encodings is written as 32 + value.
constexpr std::size_t kDefaultEncodingLimit = 255 - 32;
// 2047 is the largest value two UTF-8 bytes hold, so with the 32 offset column 2015 is written as
// 2047.
constexpr std::size_t kUtf8EncodingLimit = 2047 - 32;
// More wheel lines than this in one event are not sent as keys.
constexpr int kMaxWheelKeys = 64;

// Only the one- and two-byte forms exist, since the limit check keeps values at or below 0x7FF;
// for example 300 becomes 0xC4 0xAC.
void append_utf8_value(std::string& out, std::size_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// Wheel codes carry bit 64, and None shares code 3 with the release code of the older encodings.
int button_code(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return 0;
    case MouseButton::Middle: return 1;
    case MouseButton::Right: return 2;
    case MouseButton::None: return 3;
    case MouseButton::WheelUp: return 64;
    case MouseButton::WheelDown: return 65;
    case MouseButton::WheelLeft: return 66;
    case MouseButton::WheelRight: return 67;
  }
  // Reached only for a value outside the enumerators.
  return 3;
}

bool is_wheel(MouseButton button) {
  return button == MouseButton::WheelUp || button == MouseButton::WheelDown || button == MouseButton::WheelLeft ||
         button == MouseButton::WheelRight;
}

// Whether the tracking mode reports this event at all.
bool reported(const MouseEvent& event, MouseTracking tracking) {
  switch (event.action) {
    case MouseAction::Press:
      // X10 tracking (Presses) reports button presses but never the wheel.
      return tracking != MouseTracking::Off && event.button != MouseButton::None &&
             !(tracking == MouseTracking::Presses && is_wheel(event.button));
    case MouseAction::Release:
      return tracking >= MouseTracking::Buttons && event.button != MouseButton::None && !is_wheel(event.button);
    case MouseAction::Move:
      // Motion reports every move; Drag reports only moves with a button held.
      return tracking == MouseTracking::Motion || (tracking == MouseTracking::Drag && event.button != MouseButton::None);
  }
  return false;
}

}  // namespace

std::string encode_paste(std::string_view text, const TerminalModes& modes) {
  std::string out;
  out.reserve(text.size() + kPasteStart.size() + kPasteEnd.size());
  if (modes.bracketed_paste) out += kPasteStart;
  // Marks where the pasted text starts, so the end-marker check never eats into the start marker.
  const std::size_t body = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CR LF pair is skipped and the LF then becomes CR, so each line end yields one
    // CR.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += c == '\n' ? '\r' : c;
    // Taking a marker out can join the text around it into a new one, so this looks at
    // what was kept, not at the input.
    if (out.size() - body >= kPasteEnd.size() && std::string_view(out).ends_with(kPasteEnd)) {
      out.resize(out.size() - kPasteEnd.size());
    }
  }
  if (modes.bracketed_paste) out += kPasteEnd;
  return out;
}

std::string encode_mouse(const MouseEvent& event, const TerminalModes& modes) {
  if (!reported(event, modes.mouse_tracking)) return {};
  int code = button_code(event.button);
  // A move adds 32: a drag with Left held gives 32.
  if (event.action == MouseAction::Move) code += 32;
  // X10 reports carry no modifiers.
  if (modes.mouse_tracking != MouseTracking::Presses) {
    // Control+Left press gives 0 + 16 = 16.
    code += (event.shift ? 4 : 0) + (event.alt ? 8 : 0) + (event.control ? 16 : 0);
  }
  const bool release = event.action == MouseAction::Release;
  // Reports count cells from 1.
  const std::size_t x = event.column + 1;
  const std::size_t y = event.row + 1;
  switch (modes.mouse_encoding) {
    case MouseEncoding::Sgr:
      return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) + (release ? "m" : "M");
    case MouseEncoding::Urxvt: {
      // The low two bits become 3 while the modifier bits stay: a Shift+Left release, code 4, is
      // sent as 7, written 39.
      const int sent = release ? (code & ~3) | 3 : code;
      return "\x1b[" + std::to_string(32 + sent) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
    }
    case MouseEncoding::Default:
    case MouseEncoding::Utf8: {
      // Older encodings cannot tell which button was released.
      const int sent = release ? (code & ~3) | 3 : code;
      const std::size_t limit = modes.mouse_encoding == MouseEncoding::Utf8 ? kUtf8EncodingLimit : kDefaultEncodingLimit;
      // A position the encoding cannot hold drops the whole report.
      if (x > limit || y > limit) return {};
      std::string out = "\x1b[M";
      for (const std::size_t value : {static_cast<std::size_t>(32 + sent), 32 + x, 32 + y}) {
        if (modes.mouse_encoding == MouseEncoding::Utf8) {
          append_utf8_value(out, value);
        } else {
          out += static_cast<char>(static_cast<unsigned char>(value));
        }
      }
      return out;
    }
  }
  return {};
}

std::string encode_focus(bool focused, const TerminalModes& modes) {
  if (!modes.focus_events) return {};
  return focused ? "\x1b[I" : "\x1b[O";
}

std::string encode_wheel_as_keys(int lines, const TerminalModes& modes) {
  if (!modes.alternate_scroll || !modes.alternate_screen || modes.mouse_tracking != MouseTracking::Off || lines == 0) {
    return {};
  }
  const std::string key = std::string(modes.application_cursor_keys ? "\x1bO" : "\x1b[") + (lines > 0 ? 'A' : 'B');
  std::string out;
  // Negative lines send the down key; at most 64 keys go out per call.
  for (int i = 0; i < std::min(lines > 0 ? lines : -lines, kMaxWheelKeys); ++i) out += key;
  return out;
}

}  // namespace remote::vt
