/*
 * Turns window input into RFB client messages. keysym_for_key maps a key event to an X keysym,
 * from the named-key table or from the character it produced. key_press_events wraps that keysym
 * in held modifiers to make one whole stroke. map_pointer scales a pointer position from the
 * on-screen picture to framebuffer pixels, apply_button keeps the button mask, and encode_input
 * lays each event out in its wire bytes. The functions share no state.
 */
#include "rfb/input.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "kivo/base/overloaded.h"
#include "kivo/base/text.h"
#include "rfb/byte_order.h"

namespace remote::rfb {
namespace {

// Message-type bytes that open each RFB client input message.
constexpr std::uint8_t kKeyEvent = 4;
constexpr std::uint8_t kPointerEvent = 5;

struct NamedKeysym {
  std::string_view name;
  std::uint32_t keysym;
};

// The editing and function keys a desktop needs, beyond the few a terminal uses.
constexpr NamedKeysym kNamedKeysyms[] = {
    {"Enter", 0xFF0D},     {"Tab", 0xFF09},        {"Space", 0x0020},    {"ArrowDown", 0xFF54},
    {"ArrowLeft", 0xFF51}, {"ArrowRight", 0xFF53}, {"ArrowUp", 0xFF52},  {"Backspace", 0xFF08},
    {"Delete", 0xFFFF},    {"Escape", 0xFF1B},     {"Home", 0xFF50},     {"End", 0xFF57},
    {"PageUp", 0xFF55},    {"PageDown", 0xFF56},   {"Insert", 0xFF63},   {"ContextMenu", 0xFF67},
    {"F1", 0xFFBE},        {"F2", 0xFFBF},         {"F3", 0xFFC0},       {"F4", 0xFFC1},
    {"F5", 0xFFC2},        {"F6", 0xFFC3},         {"F7", 0xFFC4},       {"F8", 0xFFC5},
    {"F9", 0xFFC6},        {"F10", 0xFFC7},        {"F11", 0xFFC8},      {"F12", 0xFFC9},
};

constexpr std::uint32_t kShiftL = 0xFFE1;
constexpr std::uint32_t kControlL = 0xFFE3;
constexpr std::uint32_t kAltL = 0xFFE9;
constexpr std::uint32_t kSuperL = 0xFFEB;

// Keys that send nothing by themselves: a held modifier reaches the remote through the event's
// modifier flags, which key_press_events wraps around other keys.
constexpr std::string_view kModifierKeys[] = {
    "Shift", "Control", "Alt", "AltGraph", "Meta", "Super", "Hyper", "CapsLock", "NumLock", "ScrollLock",
    "Fn", "FnLock", "Symbol", "SymbolLock",
};

// X keysyms equal the code point only for Latin-1's printable characters; every other
// character has the keysym 0x01000000 + its code point.
std::uint32_t keysym_for_character(char32_t c) {
  // 'A' (0x41) and 'é' (0xE9) keep their code point, while '€' (U+20AC) becomes 0x010020AC.
  // Control characters 0x00–0x1F and 0x7F–0x9F also take the offset.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

}  // namespace

InputMessage encode_input(const VncWireEvent& event) {
  InputMessage m;
  std::visit(kivo::Overloaded{
                 [&](const VncKey& key) {
                   // Type, down flag, two padding bytes, then the keysym most significant byte
                   // first. For example, keysym 0xFF0D gives the last four bytes 00 00 FF 0D.
                   m.bytes = {kKeyEvent, static_cast<std::uint8_t>(key.down ? 1 : 0), 0, 0,
                              static_cast<std::uint8_t>(key.keysym >> 24), static_cast<std::uint8_t>(key.keysym >> 16),
                              static_cast<std::uint8_t>(key.keysym >> 8), static_cast<std::uint8_t>(key.keysym)};
                   m.size = 8;
                 },
                 [&](const VncPointer& pointer) {
                   // Type, button mask, then x and y through put_u16. Bytes 6 and 7 stay zero from
                   // value-initialisation, and size 6 leaves them unsent.
                   m.bytes[0] = kPointerEvent;
                   m.bytes[1] = pointer.buttons;
                   put_u16(m.bytes.data() + 2, pointer.x);
                   put_u16(m.bytes.data() + 4, pointer.y);
                   m.size = 6;
                 },
             },
             event);
  return m;
}

std::optional<std::uint32_t> keysym_for_key(const kivo::ui::KeyEvent& event) {
  // A named key that is neither a modifier nor in the table falls through to the text path, so it
  // still sends a character if it produced text.
  if (event.key.kind == kivo::ui::Key::Kind::Named) {
    if (std::ranges::find(kModifierKeys, event.key.value) != std::end(kModifierKeys)) return std::nullopt;
    for (const auto& named : kNamedKeysyms) {
      if (named.name == event.key.value) return named.keysym;
    }
  }
  // A character key held with Control or Alt produces no text; its key value still names it.
  char32_t first = 0;
  // A zero return from decode_one is taken as nothing decoded, first from the produced text and
  // then from a character key's value.
  if (kivo::text::decode_one(event.text, 0, first) == 0) {
    if (event.key.kind != kivo::ui::Key::Kind::Character || kivo::text::decode_one(event.key.value, 0, first) == 0) {
      return std::nullopt;
    }
  }
  return keysym_for_character(first);
}

KeyStrokes key_press_events(const kivo::ui::KeyEvent& event) {
  KeyStrokes press;
  if (!event.pressed) return press;
  const auto keysym = keysym_for_key(event);
  if (!keysym) return press;
  // Room for four modifiers: four downs, the key down and up, and four ups fill exactly the ten
  // slots of KeyStrokes.
  std::uint32_t held[4];
  std::size_t count = 0;
  if (event.modifiers.control) held[count++] = kControlL;
  if (event.modifiers.alt) held[count++] = kAltL;
  if (event.modifiers.super) held[count++] = kSuperL;
  // A character's Shift is already in the character it produced.
  if (event.modifiers.shift && event.key.kind == kivo::ui::Key::Kind::Named) held[count++] = kShiftL;
  for (std::size_t i = 0; i < count; ++i) press.events[press.size++] = VncKey{true, held[i]};
  press.events[press.size++] = VncKey{true, *keysym};
  press.events[press.size++] = VncKey{false, *keysym};
  // Releases run in reverse order, so Control+Alt with Delete goes Control↓ Alt↓ Delete↓ Delete↑
  // Alt↑ Control↑.
  for (std::size_t i = count; i > 0; --i) press.events[press.size++] = VncKey{false, held[i - 1]};
  return press;
}

std::optional<FramebufferPoint> map_pointer(const PictureRect& picture, kivo::ui::Point p, std::uint16_t width,
                                            std::uint16_t height) {
  const double w = picture.right - picture.left;
  const double h = picture.bottom - picture.top;
  // Writing !(w > 0) also rejects a NaN size, and a zero framebuffer has no pixel to map onto.
  if (!(w > 0) || !(h > 0) || width == 0 || height == 0) return std::nullopt;
  if (!(p.x >= picture.left && p.x < picture.right && p.y >= picture.top && p.y < picture.bottom)) {
    return std::nullopt;
  }
  // For a picture 800 wide over a 1600-pixel framebuffer, x = 400.5 gives 801.0 and then pixel
  // 801. The clamp keeps rounding near the right edge within width − 1, and the cast truncates.
  const double fx = std::clamp((p.x - picture.left) / w * width, 0.0, static_cast<double>(width - 1));
  const double fy = std::clamp((p.y - picture.top) / h * height, 0.0, static_cast<double>(height - 1));
  return FramebufferPoint{static_cast<std::uint16_t>(fx), static_cast<std::uint16_t>(fy)};
}

std::uint8_t button_bit(kivo::ui::PointerButton button) {
  switch (button) {
    case kivo::ui::PointerButton::Primary: return kPrimaryButton;
    case kivo::ui::PointerButton::Middle: return kMiddleButton;
    case kivo::ui::PointerButton::Secondary: return kSecondaryButton;
    // Other maps to 0, so apply_button leaves the mask unchanged for it.
    case kivo::ui::PointerButton::Other: return 0;
  }
  return 0;
}

std::uint8_t apply_button(std::uint8_t mask, kivo::ui::PointerButton button, bool pressed) {
  const std::uint8_t bit = button_bit(button);
  // Clearing with bit 0 clears nothing, so a release of an untracked button is harmless.
  return static_cast<std::uint8_t>(pressed ? (mask | bit) : (mask & ~bit));
}

}  // namespace remote::rfb
