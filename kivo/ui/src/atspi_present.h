#pragma once
// How one element of an access tree is presented to a screen reader over AT-SPI: its role,
// texts, states and interfaces, and the character-offset arithmetic of its text. Pure
// functions of the tree, so the rules are testable without a bus.

#include <atk/atk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/ui/a11y.h"

namespace kivo::ui::atspi {

// Interfaces an element implements besides Accessible and Component.
enum Feature : unsigned {
  kAction = 1u << 0,        // it has semantic actions other than set-value
  kText = 1u << 1,          // its text can be read by character, word and line
  kEditableText = 1u << 2,  // a text field that takes a new value
  kValue = 1u << 3,         // anything else that takes a new value (a number)
  kWindow = 1u << 4,        // the top-level window
};

// A set of AtkStateType values.
class StateBits {
 public:
  void add(AtkStateType state) { bits_ |= std::uint64_t{1} << state; }
  void remove(AtkStateType state) { bits_ &= ~(std::uint64_t{1} << state); }
  bool has(AtkStateType state) const { return (bits_ & (std::uint64_t{1} << state)) != 0; }
  std::uint64_t bits() const { return bits_; }
  friend bool operator==(const StateBits&, const StateBits&) = default;

 private:
  std::uint64_t bits_ = 0;
};

// Where an element sits, as far as its presentation depends on it.
enum class Placement { Root, TopLevel, Nested };

struct Presentation {
  AtkRole role = ATK_ROLE_PANEL;
  std::string name;
  std::string description;
  std::string text;  // meaningful with kText
  unsigned features = 0;
  StateBits states;  // without FOCUSED, which follows the one focus of the whole tree
  std::vector<a11y::SemanticActionKind> actions;  // in the element's order, set-value left out
  bool wants_focus = false;                       // the element says it has keyboard focus
  int caret = -1;                                 // with kText: the element's own caret, in characters
};

// `window` is the root's logical bounds: elements drawn wholly outside it are not showing.
Presentation present(const a11y::AccessNode& node, Placement placement, std::optional<Rect> window);

// AT-SPI's names for the actions ("click", "focus", "toggle", "scroll").
std::string_view atspi_action_name(a11y::SemanticActionKind kind);

// Text offsets are counted in characters (Unicode scalar values), as AT-SPI counts them.
int char_count(std::string_view utf8);
// Characters [start, end) of the text; end < 0 means to the end. Out-of-range offsets clamp.
std::string char_slice(std::string_view utf8, int start, int end);
// The character at `offset`, or 0 past the end.
std::uint32_t char_at(std::string_view utf8, int offset);

enum class TextUnit { Char, Word, Line };
struct Span {
  int start = 0;
  int end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
// The unit around `offset`: a character; a word from its first character to the first of the
// next word (the spaces after it included); a line with its line break.
Span span_at(std::string_view text, int offset, TextUnit unit);

// The smallest edit that turns `before` into `after`: at character `position`, `removed`
// gives way to `inserted`. Nothing when they are equal.
struct TextChange {
  int position = 0;
  std::string removed;
  std::string inserted;
  friend bool operator==(const TextChange&, const TextChange&) = default;
};
std::optional<TextChange> text_change(std::string_view before, std::string_view after);

}  // namespace kivo::ui::atspi
