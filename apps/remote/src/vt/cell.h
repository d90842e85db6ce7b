#pragma once
// What one character cell holds: a character and its style (colours and attributes), and
// the read-only view of one row of cells.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "kivo/base/text.h"

namespace remote::vt {

// A foreground or background colour: the palette's default, one of the 256 indexed
// colours (0–7 normal, 8–15 bright, 16–231 the 6×6×6 cube, 232–255 greys), or a direct
// RGB colour.
class TerminalColor {
 public:
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };

  constexpr TerminalColor() = default;

  static constexpr TerminalColor default_color() { return TerminalColor(); }
  static constexpr TerminalColor indexed(std::uint8_t index) { return TerminalColor(kIndexedTag | index); }
  static constexpr TerminalColor rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return TerminalColor(kRgbTag | (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | blue);
  }

  constexpr Kind kind() const { return static_cast<Kind>(bits_ >> 24); }
  constexpr bool is_default() const { return bits_ == 0; }
  constexpr bool is_indexed() const { return kind() == Kind::Indexed; }
  constexpr bool is_rgb() const { return kind() == Kind::Rgb; }
  // Meaningful for indexed colours only.
  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(bits_); }
  // Meaningful for RGB colours only.
  constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(bits_ >> 16); }
  constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(bits_ >> 8); }
  constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(bits_); }

  // The 26-bit packed form a CellStyle stores.
  constexpr std::uint32_t bits() const { return bits_; }
  static constexpr TerminalColor from_bits(std::uint32_t bits) { return TerminalColor(bits & kMask); }

  friend constexpr bool operator==(TerminalColor, TerminalColor) = default;

 private:
  static constexpr std::uint32_t kIndexedTag = 1u << 24;
  static constexpr std::uint32_t kRgbTag = 2u << 24;
  static constexpr std::uint32_t kMask = (1u << 26) - 1;
  constexpr explicit TerminalColor(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

// Character attributes, as bits of CellStyle::attributes().
namespace attribute {
inline constexpr std::uint16_t kBold = 1u << 0;
inline constexpr std::uint16_t kDim = 1u << 1;
inline constexpr std::uint16_t kItalic = 1u << 2;
inline constexpr std::uint16_t kUnderline = 1u << 3;
inline constexpr std::uint16_t kBlink = 1u << 4;
inline constexpr std::uint16_t kReverse = 1u << 5;
inline constexpr std::uint16_t kInvisible = 1u << 6;
inline constexpr std::uint16_t kStrike = 1u << 7;
inline constexpr std::uint16_t kAll = (1u << 8) - 1;
}  // namespace attribute

// Colours and attributes of a cell, packed in 64 bits so a row's styles compare and fill
// as plain words: foreground in bits 0–25, background in 26–51, attributes in 52–63. The
// default style (default colours, no attributes) is all zero.
class CellStyle {
 public:
  constexpr CellStyle() = default;

  constexpr TerminalColor foreground() const { return TerminalColor::from_bits(static_cast<std::uint32_t>(bits_)); }
  constexpr TerminalColor background() const {
    return TerminalColor::from_bits(static_cast<std::uint32_t>(bits_ >> kBackgroundShift));
  }
  constexpr std::uint16_t attributes() const { return static_cast<std::uint16_t>(bits_ >> kAttributeShift); }
  constexpr bool has(std::uint16_t attribute) const { return (attributes() & attribute) != 0; }
  constexpr bool is_default() const { return bits_ == 0; }

  constexpr void set_foreground(TerminalColor colour) { bits_ = (bits_ & ~kColourMask) | colour.bits(); }
  constexpr void set_background(TerminalColor colour) {
    bits_ = (bits_ & ~(kColourMask << kBackgroundShift)) | (std::uint64_t{colour.bits()} << kBackgroundShift);
  }
  constexpr void set(std::uint16_t attribute, bool on) {
    const std::uint64_t bit = std::uint64_t{attribute} << kAttributeShift;
    bits_ = on ? bits_ | bit : bits_ & ~bit;
  }
  // The style a cell takes when it is erased with this pen: only the background stays.
  constexpr CellStyle erased() const { return CellStyle(bits_ & (kColourMask << kBackgroundShift)); }

  constexpr std::uint64_t bits() const { return bits_; }
  static constexpr CellStyle from_bits(std::uint64_t bits) { return CellStyle(bits); }

  friend constexpr bool operator==(CellStyle, CellStyle) = default;

 private:
  static constexpr unsigned kBackgroundShift = 26;
  static constexpr unsigned kAttributeShift = 52;
  static constexpr std::uint64_t kColourMask = (std::uint64_t{1} << 26) - 1;
  constexpr explicit CellStyle(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};

// What the cell to the right of a wide character holds: the character takes both cells,
// and this one shows nothing of its own. Not a character (beyond U+10FFFF), so text read
// from the screen leaves it out.
inline constexpr char32_t kWideTail = 0x110000;

// Appends what a cell shows as UTF-8 text: its character, or nothing for a tail.
inline void append_cell_text(char32_t ch, std::string& out) {
  if (ch != kWideTail) kivo::text::append_utf8(ch, out);
}

struct TerminalCell {
  char32_t ch = U' ';
  CellStyle style;

  // A space in the default style: what new and scrolled-in cells hold, and erased cells
  // while the pen's background is the default.
  static constexpr TerminalCell blank() { return TerminalCell{}; }

  constexpr TerminalColor foreground() const { return style.foreground(); }
  constexpr TerminalColor background() const { return style.background(); }
  constexpr bool bold() const { return style.has(attribute::kBold); }

  friend constexpr bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

// One row of cells, read in place. Rows are stored as two planes (characters and
// styles); the view hands out whole cells by value, and the planes to readers that want
// them. Valid until the screen next changes.
class RowView {
 public:
  class Iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = TerminalCell;
    using difference_type = std::ptrdiff_t;
    using reference = TerminalCell;
    using pointer = void;

    constexpr Iterator() = default;
    constexpr Iterator(const char32_t* chars, const CellStyle* styles, std::size_t at)
        : chars_(chars), styles_(styles), at_(at) {}

    constexpr TerminalCell operator*() const { return {chars_[at_], styles_[at_]}; }
    constexpr TerminalCell operator[](difference_type n) const { return *(*this + n); }
    constexpr Iterator& operator++() { ++at_; return *this; }
    constexpr Iterator operator++(int) { Iterator old = *this; ++at_; return old; }
    constexpr Iterator& operator--() { --at_; return *this; }
    constexpr Iterator operator--(int) { Iterator old = *this; --at_; return old; }
    constexpr Iterator& operator+=(difference_type n) {
      at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
      return *this;
    }
    constexpr Iterator& operator-=(difference_type n) { return *this += -n; }
    friend constexpr Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend constexpr Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend constexpr Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend constexpr difference_type operator-(Iterator a, Iterator b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend constexpr bool operator==(Iterator a, Iterator b) { return a.at_ == b.at_; }
    friend constexpr auto operator<=>(Iterator a, Iterator b) { return a.at_ <=> b.at_; }

   private:
    const char32_t* chars_ = nullptr;
    const CellStyle* styles_ = nullptr;
    std::size_t at_ = 0;
  };

  constexpr RowView() = default;
  constexpr RowView(const char32_t* chars, const CellStyle* styles, std::size_t size)
      : chars_(chars), styles_(styles), size_(size) {}

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr TerminalCell operator[](std::size_t column) const { return {chars_[column], styles_[column]}; }
  constexpr Iterator begin() const { return Iterator(chars_, styles_, 0); }
  constexpr Iterator end() const { return Iterator(chars_, styles_, size_); }

  constexpr const char32_t* chars() const { return chars_; }
  constexpr const CellStyle* styles() const { return styles_; }

 private:
  const char32_t* chars_ = nullptr;
  const CellStyle* styles_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace remote::vt
