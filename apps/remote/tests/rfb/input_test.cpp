// Keysyms, pointer mapping, button masks and the input messages' bytes.

#include <gtest/gtest.h>

#include "rfb/input.h"

namespace remote::rfb {
namespace {

using kivo::ui::Key;
using kivo::ui::KeyEvent;
using kivo::ui::PointerButton;

// Builds an event with only key and text set; every other field keeps KeyEvent's default, which
// the release case below overrides by clearing pressed.
KeyEvent press(Key key, std::string text = "") {
  KeyEvent event;
  event.key = std::move(key);
  event.text = std::move(text);
  return event;
}

// Each case pairs an event with the keysym keysym_for_key must return, or nullopt for keys that
// send nothing alone, such as modifiers and media keys. Latin-1 characters map to their code
// point, and others to 0x01000000 plus the code point: the euro sign, U+20AC, gives 0x010020AC. A
// multi-character text yields its first character.
TEST(Keysyms, NamedKeysCharactersAndKeysThatSendNothing) {
  struct Case {
    KeyEvent event;
    std::optional<std::uint32_t> keysym;
  };
  const Case cases[] = {
      {press(Key::named("Enter"), "\r"), 0xFF0D},
      {press(Key::named("Tab"), "\t"), 0xFF09},
      {press(Key::character(" "), " "), 0x20},
      {press(Key::named("Space")), 0x20},
      {press(Key::named("ArrowDown")), 0xFF54},
      {press(Key::named("ArrowLeft")), 0xFF51},
      {press(Key::named("ArrowRight")), 0xFF53},
      {press(Key::named("ArrowUp")), 0xFF52},
      {press(Key::named("Backspace")), 0xFF08},
      {press(Key::named("Delete")), 0xFFFF},
      {press(Key::named("Escape")), 0xFF1B},
      {press(Key::character("a"), "a"), 0x61},
      {press(Key::character("A"), "A"), 0x41},
      {press(Key::character("\xc3\xa9"), "\xc3\xa9"), 0xE9},             // é: Latin-1, its code point
      {press(Key::character("\xe2\x82\xac"), "\xe2\x82\xac"), 0x010020AC},  // €: Unicode keysym
      {press(Key::character("ab"), "ab"), 0x61},                          // the first character
      {press(Key::named("Home")), 0xFF50},
      {press(Key::named("PageDown")), 0xFF56},
      {press(Key::named("F5")), 0xFFC2},
      {press(Key::named("F12")), 0xFFC9},
      {press(Key::named("Shift")), std::nullopt},
      {press(Key::named("Control")), std::nullopt},
      {press(Key::named("AudioVolumeUp")), std::nullopt},
      {press(Key::character("a")), 0x61},  // Control-A: no text, the key value names it
  };
  // The table has no index, so the trace names the key's value on any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.key.value);
    EXPECT_EQ(keysym_for_key(c.event), c.keysym);
  }
}

// key_press_events surrounds the key with its modifiers: modifiers go down, the key goes down and
// up, and the modifiers come up in the reverse order.
TEST(Keysyms, APressSendsItsModifiersAroundTheKey) {
  // Takes the event by value, so each call sets modifiers on its own copy and leaves the press it
  // was given unchanged.
  auto with = [](KeyEvent event, kivo::ui::Modifiers modifiers) {
    event.modifiers = modifiers;
    return event;
  };
  // Flattens the strokes to (down, keysym) pairs. std::get throws if a sent entry is not a VncKey,
  // so a stray pointer event fails the test.
  auto keys = [](const KeyStrokes& p) {
    std::vector<std::pair<bool, std::uint32_t>> out;
    for (const auto& e : p.sent()) out.emplace_back(std::get<VncKey>(e).down, std::get<VncKey>(e).keysym);
    return out;
  };
  using Keys = std::vector<std::pair<bool, std::uint32_t>>;
  EXPECT_EQ(keys(key_press_events(press(Key::character("a"), "a"))), (Keys{{true, 0x61}, {false, 0x61}}));
  // Control with a textless c: 0xFFE3 goes down before 0x63 and comes up after it.
  EXPECT_EQ(keys(key_press_events(with(press(Key::character("c")), {.control = true}))),
            (Keys{{true, 0xFFE3}, {true, 0x63}, {false, 0x63}, {false, 0xFFE3}}));
  // Shift is in the character already; with a named key it is sent.
  EXPECT_EQ(keys(key_press_events(with(press(Key::character("A"), "A"), {.shift = true}))),
            (Keys{{true, 0x41}, {false, 0x41}}));
  // Alt's 0xFFE9 wraps Shift's 0xFFE1, which wraps Tab, so the releases mirror the presses.
  EXPECT_EQ(keys(key_press_events(with(press(Key::named("Tab"), "\t"), {.shift = true, .alt = true}))),
            (Keys{{true, 0xFFE9}, {true, 0xFFE1}, {true, 0xFF09}, {false, 0xFF09}, {false, 0xFFE1}, {false, 0xFFE9}}));
  // A release and a modifier pressed alone both produce no strokes, and size stays 0.
  KeyEvent release = press(Key::character("a"), "a");
  release.pressed = false;
  EXPECT_EQ(key_press_events(release).size, 0u);
  EXPECT_EQ(key_press_events(press(Key::named("Shift"))).size, 0u);
}

// map_pointer scales points inside the picture to framebuffer pixels. Here one picture unit is two
// pixels, so (300, 200), which is 200 and 150 units in, maps to (400, 300).
TEST(Pointer, MapsThroughThePictureRectangle) {
  const PictureRect picture{100, 50, 500, 350};  // 400 × 300 showing 800 × 600
  struct Case {
    kivo::ui::Point at;
    std::optional<FramebufferPoint> mapped;
  };
  // Fractions truncate. 499.9 is 399.9 units in, which doubles to 799.8 and lands on column 799,
  // the last one. 499 gives 798.
  const Case cases[] = {
      {{100, 50}, FramebufferPoint{0, 0}},       // left and top edges are inside
      {{300, 200}, FramebufferPoint{400, 300}},
      {{499.9, 349.9}, FramebufferPoint{799, 599}},
      {{499, 349}, FramebufferPoint{798, 598}},
      {{500, 200}, std::nullopt},                // the right edge is outside
      {{300, 350}, std::nullopt},                // so is the bottom
      {{99.99, 200}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_pointer(picture, c.at, 800, 600), c.mapped) << c.at.x << "," << c.at.y;
  }
  // One pixel inside the right edge of a picture shown larger than the framebuffer.
  EXPECT_EQ(map_pointer({0, 0, 1000, 10}, {999.5, 0}, 10, 1), (FramebufferPoint{9, 0}));
  // A zero-width picture, a zero-width framebuffer and a rectangle whose right lies left of its
  // left all map to nullopt.
  EXPECT_FALSE(map_pointer({0, 0, 0, 10}, {0, 0}, 10, 10));
  EXPECT_FALSE(map_pointer({0, 0, 10, 10}, {1, 1}, 0, 10));
  EXPECT_FALSE(map_pointer({5, 5, 4, 10}, {5, 6}, 10, 10));
}

// apply_button sets or clears one bit per button. The running totals show Primary is 1, Middle 2
// and Secondary 4. Other has no bit and leaves the mask unchanged, and releasing an unset button
// leaves 0.
TEST(Pointer, ButtonMasks) {
  std::uint8_t mask = 0;
  mask = apply_button(mask, PointerButton::Secondary, true);
  EXPECT_EQ(mask, 4);
  mask = apply_button(mask, PointerButton::Middle, true);
  EXPECT_EQ(mask, 6);
  mask = apply_button(mask, PointerButton::Other, true);
  EXPECT_EQ(mask, 6);
  mask = apply_button(mask, PointerButton::Primary, true);
  EXPECT_EQ(mask, 7);
  mask = apply_button(mask, PointerButton::Secondary, false);
  EXPECT_EQ(mask, 3);
  EXPECT_EQ(apply_button(0, PointerButton::Primary, false), 0);
}

// A key message is type 4, the down flag, two zero bytes, then the keysym big-endian. A pointer
// message is type 5, the mask, then x and y big-endian. Only the first size bytes of the buffer
// are compared.
TEST(InputMessages, WireBytes) {
  const auto key = encode_input(VncKey{true, 0x01020304});
  EXPECT_EQ(std::vector(key.bytes.begin(), key.bytes.begin() + key.size),
            (std::vector<std::uint8_t>{4, 1, 0, 0, 1, 2, 3, 4}));
  const auto up = encode_input(VncKey{false, 0xFF0D});
  EXPECT_EQ(std::vector(up.bytes.begin(), up.bytes.begin() + up.size),
            (std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0xFF, 0x0D}));
  const auto pointer = encode_input(VncPointer{5, 0x0102, 0xFFFE});
  EXPECT_EQ(std::vector(pointer.bytes.begin(), pointer.bytes.begin() + pointer.size),
            (std::vector<std::uint8_t>{5, 5, 1, 2, 0xFF, 0xFE}));
}

}  // namespace
}  // namespace remote::rfb
