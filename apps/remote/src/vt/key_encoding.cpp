#include "vt/key_encoding.h"

#include <array>
#include <optional>
#include <string_view>

namespace remote::vt {

namespace {

// How a named key is written: ESC [ {number} ~ (Insert, Page Up, F5, …) or a final letter
// after ESC [ or, for the keys that follow DECCKM or have no number, ESC O.
struct SpecialKey {
  std::string_view name;
  char final_byte;      // the letter, or '~'
  std::uint8_t number;  // before '~'; 0 for the letter forms
  bool cursor_mode;     // follows DECCKM (ESC O A when set) rather than always ESC O
  std::uint8_t shift;   // F13–F24 are Shift+F1–F12
};

constexpr std::array<SpecialKey, 34> kSpecialKeys{{
    {"ArrowUp", 'A', 0, true, 0},     {"ArrowDown", 'B', 0, true, 0}, {"ArrowRight", 'C', 0, true, 0},
    {"ArrowLeft", 'D', 0, true, 0},   {"Home", 'H', 0, true, 0},      {"End", 'F', 0, true, 0},
    {"Insert", '~', 2, false, 0},     {"Delete", '~', 3, false, 0},   {"PageUp", '~', 5, false, 0},
    {"PageDown", '~', 6, false, 0},   {"F1", 'P', 0, false, 0},       {"F2", 'Q', 0, false, 0},
    {"F3", 'R', 0, false, 0},         {"F4", 'S', 0, false, 0},       {"F5", '~', 15, false, 0},
    {"F6", '~', 17, false, 0},        {"F7", '~', 18, false, 0},      {"F8", '~', 19, false, 0},
    {"F9", '~', 20, false, 0},        {"F10", '~', 21, false, 0},     {"F11", '~', 23, false, 0},
    {"F12", '~', 24, false, 0},       {"F13", 'P', 0, false, 1},      {"F14", 'Q', 0, false, 1},
    {"F15", 'R', 0, false, 1},        {"F16", 'S', 0, false, 1},      {"F17", '~', 15, false, 1},
    {"F18", '~', 17, false, 1},       {"F19", '~', 18, false, 1},     {"F20", '~', 19, false, 1},
    {"F21", '~', 20, false, 1},       {"F22", '~', 21, false, 1},     {"F23", '~', 23, false, 1},
    {"F24", '~', 24, false, 1},
}};

// The keypad in application mode (DECKPAM): ESC O and a letter.
struct KeypadKey {
  std::string_view code;
  char final_byte;
};

constexpr std::array<KeypadKey, 17> kKeypadKeys{{
    {"Numpad0", 'p'}, {"Numpad1", 'q'}, {"Numpad2", 'r'},       {"Numpad3", 's'},        {"Numpad4", 't'},
    {"Numpad5", 'u'}, {"Numpad6", 'v'}, {"Numpad7", 'w'},       {"Numpad8", 'x'},        {"Numpad9", 'y'},
    {"NumpadDecimal", 'n'}, {"NumpadAdd", 'k'}, {"NumpadSubtract", 'm'}, {"NumpadMultiply", 'j'},
    {"NumpadDivide", 'o'}, {"NumpadEqual", 'X'}, {"NumpadEnter", 'M'},
}};

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Control 4.
int modifier_code(const kivo::ui::Modifiers& modifiers, int extra_shift) {
  const bool shift = modifiers.shift || extra_shift != 0;
  return 1 + (shift ? 1 : 0) + (modifiers.alt ? 2 : 0) + (modifiers.control ? 4 : 0);
}

std::string special_key(const SpecialKey& key, const kivo::ui::KeyEvent& event, const TerminalModes& modes) {
  const int modifiers = modifier_code(event.modifiers, key.shift);
  if (key.final_byte == '~') {
    std::string out = "\x1b[" + std::to_string(key.number);
    if (modifiers > 1) out += ";" + std::to_string(modifiers);
    return out + "~";
  }
  if (modifiers > 1) return "\x1b[1;" + std::to_string(modifiers) + key.final_byte;
  const bool ss3 = key.cursor_mode ? modes.application_cursor_keys : true;
  return std::string(ss3 ? "\x1bO" : "\x1b[") + key.final_byte;
}

// Control with a character: letters and the punctuation keys that have a control code
// on a terminal keyboard (Control+Space and Control+@ NUL, Control+[ ESC, …, Control+?
// DEL), also as the digits that stand for them.
std::optional<char> control_code(char32_t ch) {
  if ((ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z')) return static_cast<char>((ch & ~0x20u) - 0x40);
  switch (ch) {
    case U' ':
    case U'@':
    case U'`':
    case U'2': return '\x00';
    case U'[':
    case U'3': return '\x1b';
    case U'\\':
    case U'4': return '\x1c';
    case U']':
    case U'5': return '\x1d';
    case U'^':
    case U'6': return '\x1e';
    case U'_':
    case U'/':
    case U'-':
    case U'7': return '\x1f';
    case U'?':
    case U'8': return '\x7f';
    default: return std::nullopt;
  }
}

// The named keys that are single control characters.
std::optional<std::string> plain_named(const kivo::ui::KeyEvent& event) {
  const std::string_view name = event.key.value;
  const auto& m = event.modifiers;
  std::string bytes;
  if (name == "Enter") {
    bytes = "\r";
  } else if (name == "Tab") {
    if (m.shift) return std::string("\x1b[Z");
    bytes = "\t";
  } else if (name == "Space") {
    bytes = m.control ? std::string(1, '\0') : " ";
  } else if (name == "Backspace") {
    bytes = m.control ? "\x08" : "\x7f";
  } else if (name == "Escape") {
    bytes = "\x1b";
  } else {
    return std::nullopt;
  }
  // Alt sends ESC before the key, as readline's Meta bindings expect.
  return m.alt ? "\x1b" + bytes : bytes;
}

}  // namespace

std::string encode_key(const kivo::ui::KeyEvent& event, const TerminalModes& modes) {
  if (!event.pressed) return {};
  const kivo::ui::Key& key = event.key;

  // The keypad in application mode sends its own codes; Enter always, the other keys when
  // they produced no text (Num Lock off), as xterm does with its numLock setting.
  if (modes.application_keypad && event.code.starts_with("Numpad") && (event.text.empty() || event.code == "NumpadEnter")) {
    for (const KeypadKey& keypad : kKeypadKeys) {
      if (event.code == keypad.code) return std::string("\x1bO") + keypad.final_byte;
    }
  }

  if (key.kind == kivo::ui::Key::Kind::Named) {
    if (auto bytes = plain_named(event)) return *bytes;
    for (const SpecialKey& special : kSpecialKeys) {
      if (key.value == special.name) return special_key(special, event, modes);
    }
    // Keys without a terminal code send only what text they produced.
    return event.text;
  }

  std::string bytes = event.text.empty() ? key.value : event.text;
  if (event.modifiers.control && !key.value.empty()) {
    const char32_t first = static_cast<unsigned char>(key.value.front());
    if (first < 0x80) {
      if (const auto code = control_code(first)) bytes = std::string(1, *code);
    }
  }
  if (bytes.empty()) return {};
  return event.modifiers.alt ? "\x1b" + bytes : bytes;
}

}  // namespace remote::vt
