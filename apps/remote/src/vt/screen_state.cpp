// The screen's settings: modes, the alternate screen, saved cursors, margins, tab stops,
// character sets, resets, the window title and the palette.

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

#include "kivo/base/text.h"
#include "vt/screen_ops.h"
#include "vt/terminal_screen.h"

namespace remote::vt {

namespace {

constexpr std::size_t kMaxTitleStack = 10;

// DEC Special Graphics for 0x5F–0x7E: the line-drawing set programs select with ESC ( 0.
constexpr char32_t kDecGraphics[] = {
    U'\u00A0', U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0',
    U'\u00B1', U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C',
    U'\u23BA', U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534',
    U'\u252C', U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7',
};

// A colour component of 1 to 4 hexadecimal digits, scaled to 8 bits.
std::optional<std::uint8_t> hex_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const unsigned max = (1u << (4 * digits.size())) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// "rgb:r/g/b" with 1–4 hex digits per component, or "#rgb", "#rrggbb", "#rrrgggbbb",
// "#rrrrggggbbbb".
std::optional<std::uint32_t> parse_colour(std::string_view colour) {
  std::string_view parts[3];
  if (colour.starts_with("rgb:")) {
    colour.remove_prefix(4);
    for (int i = 0; i < 3; ++i) {
      const std::size_t slash = colour.find('/');
      if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
      parts[i] = colour.substr(0, slash);
      colour.remove_prefix(i == 2 ? colour.size() : slash + 1);
    }
  } else if (colour.starts_with('#') && colour.size() > 1 && (colour.size() - 1) % 3 == 0 && colour.size() <= 13) {
    const std::size_t width = (colour.size() - 1) / 3;
    for (std::size_t i = 0; i < 3; ++i) parts[i] = colour.substr(1 + i * width, width);
  } else {
    return std::nullopt;
  }
  std::uint32_t rgb = 0;
  for (const std::string_view part : parts) {
    const auto component = hex_component(part);
    if (!component) return std::nullopt;
    rgb = (rgb << 8) | *component;
  }
  return rgb;
}

std::optional<std::uint8_t> parse_index(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The margins two parameters ask for, 1-based with 0 for the screen's edge: a region of at
// least two lines within `extent`, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> requested_margins(std::size_t first, std::size_t last,
                                                                     std::size_t extent) {
  const std::size_t low = first == 0 ? 0 : first - 1;
  const std::size_t high = last == 0 ? extent - 1 : std::min(last - 1, extent - 1);
  if (low >= high) return std::nullopt;
  return std::pair(low, high);
}

}  // namespace

char32_t TerminalScreen::translate(Charset set, char32_t ch) {
  switch (set) {
    case Charset::DecGraphics:
      return ch >= 0x5F && ch <= 0x7E ? kDecGraphics[ch - 0x5F] : ch;
    case Charset::British:
      return ch == U'#' ? U'\u00A3' : ch;
    case Charset::Ascii:
      break;
  }
  return ch;
}

void TerminalScreen::designate(std::size_t set, char final_byte) {
  charsets_[set] = final_byte == '0' ? Charset::DecGraphics : final_byte == 'A' ? Charset::British : Charset::Ascii;
  update_translating();
}

void TerminalScreen::set_private_mode(std::uint16_t mode, bool on) {
  auto track = [&](MouseTracking tracking) { modes_.mouse_tracking = on ? tracking : MouseTracking::Off; };
  auto encode = [&](MouseEncoding encoding) {
    if (on) {
      modes_.mouse_encoding = encoding;
    } else if (modes_.mouse_encoding == encoding) {
      modes_.mouse_encoding = MouseEncoding::Default;
    }
  };
  switch (mode) {
    case 1: modes_.application_cursor_keys = on; break;
    case 5: modes_.reverse_video = on; break;
    case 6:
      modes_.origin = on;
      cursor_to(0, 0);
      break;
    case 7: modes_.autowrap = on; break;
    case 9: track(MouseTracking::Presses); break;
    case 12: modes_.cursor_blinking = on; break;
    case 25: modes_.cursor_visible = on; break;
    case 47: switch_screen(on); break;
    case 66: modes_.application_keypad = on; break;
    case 69:
      modes_.left_right_margins = on;
      if (!on) {
        left_margin_ = 0;
        right_margin_ = columns_ - 1;
        forget_wrap_off_the_margins();
      }
      break;
    case 1000: track(MouseTracking::Buttons); break;
    case 1002: track(MouseTracking::Drag); break;
    case 1003: track(MouseTracking::Motion); break;
    case 1004: modes_.focus_events = on; break;
    case 1005: encode(MouseEncoding::Utf8); break;
    case 1006: encode(MouseEncoding::Sgr); break;
    case 1015: encode(MouseEncoding::Urxvt); break;
    case 1007: modes_.alternate_scroll = on; break;
    case 1047:
      if (!on && modes_.alternate_screen) erase_rows(0, rows_ - 1);
      switch_screen(on);
      break;
    case 1048:
      if (on) {
        save_cursor();
      } else {
        restore_cursor();
      }
      break;
    case 1049:
      if (on) {
        if (!modes_.alternate_screen) save_cursor();
        switch_screen(true);
        erase_rows(0, rows_ - 1);
      } else {
        const bool was_alternate = modes_.alternate_screen;
        switch_screen(false);
        if (was_alternate) restore_cursor();
      }
      break;
    case 2004: modes_.bracketed_paste = on; break;
    default: break;
  }
}

void TerminalScreen::set_ansi_mode(std::uint16_t mode, bool on) {
  if (mode == 4) modes_.insert = on;
  if (mode == 20) modes_.newline = on;
}

void TerminalScreen::switch_screen(bool alternate) {
  if (modes_.alternate_screen == alternate) return;
  modes_.alternate_screen = alternate;
  selection_.reset();
  view_offset_ = 0;
}

void TerminalScreen::save_cursor() {
  saved_[modes_.alternate_screen ? 1 : 0] =
      SavedCursor{column_, row_, pending_wrap_, modes_.origin, pen_, charsets_, gl_};
}

// Without a saved cursor this homes the cursor and resets the pen and character sets.
void TerminalScreen::restore_cursor() {
  const SavedCursor saved = saved_[modes_.alternate_screen ? 1 : 0].value_or(SavedCursor{});
  column_ = std::min(saved.column, columns_ - 1);
  row_ = std::min(saved.row, rows_ - 1);
  pending_wrap_ = saved.pending_wrap;
  forget_wrap_off_the_margins();
  modes_.origin = saved.origin;
  pen_ = saved.pen;
  charsets_ = saved.charsets;
  gl_ = saved.gl;
  single_shift_ = 0;
  update_translating();
}

void TerminalScreen::reset_margins() {
  top_margin_ = 0;
  bottom_margin_ = rows_ - 1;
  left_margin_ = 0;
  right_margin_ = columns_ - 1;
  forget_wrap_off_the_margins();
}

// A wrap is due only at the right margin or the screen's edge: one that became due at a
// margin that has gone is forgotten, the cursor staying on the last character.
void TerminalScreen::forget_wrap_off_the_margins() {
  if (pending_wrap_ && column_ != right_margin_ && column_ + 1 != columns_) pending_wrap_ = false;
}

// DECSTBM, then the cursor goes home.
void TerminalScreen::set_vertical_margins(std::size_t top, std::size_t bottom) {
  const auto margins = requested_margins(top, bottom, rows_);
  if (!margins) return;
  std::tie(top_margin_, bottom_margin_) = *margins;
  cursor_to(0, 0);
}

// DECSLRM, while DECLRMM is set, then the cursor goes home.
void TerminalScreen::set_horizontal_margins(std::size_t left, std::size_t right) {
  const auto margins = requested_margins(left, right, columns_);
  if (!margins) return;
  std::tie(left_margin_, right_margin_) = *margins;
  cursor_to(0, 0);
}

void TerminalScreen::reset_tab_stops(std::size_t from) {
  tab_stops_.resize(columns_);
  for (std::size_t c = from; c < columns_; ++c) tab_stops_[c] = c % 8 == 0;
}

void TerminalScreen::set_tab_stop() { tab_stops_[column_] = true; }

void TerminalScreen::clear_tab_stops(std::uint16_t mode) {
  if (mode == 0) tab_stops_[column_] = false;
  if (mode == 3) std::fill(tab_stops_.begin(), tab_stops_.end(), false);
}

void TerminalScreen::set_cursor_style(std::uint16_t style) {
  if (style > 6) return;
  modes_.cursor_blinking = style == 0 || style % 2 == 1;
  modes_.cursor_shape = style <= 2 ? CursorShape::Block : style <= 4 ? CursorShape::Underline : CursorShape::Bar;
}

// DECSTR: the modes a program may have left behind, not the screen's contents.
void TerminalScreen::soft_reset() {
  modes_.cursor_visible = true;
  modes_.insert = false;
  modes_.origin = false;
  modes_.application_cursor_keys = false;
  modes_.application_keypad = false;
  reset_margins();
  modes_.left_right_margins = false;
  pen_ = CellStyle();
  charsets_ = {};
  gl_ = 0;
  single_shift_ = 0;
  update_translating();
  saved_[modes_.alternate_screen ? 1 : 0].reset();
}

// RIS: everything but the history and the title, as when the screen was made.
void TerminalScreen::full_reset() {
  main_.reset(columns_, rows_);
  alternate_.reset(columns_, rows_);
  modes_ = TerminalModes{};
  column_ = 0;
  row_ = 0;
  pending_wrap_ = false;
  pen_ = CellStyle();
  last_printed_ = 0;
  reset_margins();
  reset_tab_stops(0);
  charsets_ = {};
  gl_ = 0;
  single_shift_ = 0;
  update_translating();
  saved_ = {};
  palette_set_.reset();
  ++palette_generation_;
  selection_.reset();
  view_offset_ = 0;
}

// DECALN: the screen filled with 'E', margins reset, the cursor home.
void TerminalScreen::fill_alignment_pattern() {
  reset_margins();
  Grid& g = grid();
  for (std::size_t r = 0; r < rows_; ++r) {
    const std::size_t slot = g.slot(r);
    std::fill_n(g.chars_at(slot), columns_, U'E');
    ops::fill_styles(g.styles_at(slot), CellStyle(), columns_);
    const auto all = static_cast<std::uint16_t>(columns_);
    g.info[slot] = RowInfo{CellStyle(), all, 0, all, false, true};
  }
  cursor_to(0, 0);
}

// Titles arrive as bytes of any kind: kept as valid UTF-8 without control characters and
// cut to kMaxTitleBytes at a character boundary.
void TerminalScreen::set_title(std::string_view raw) {
  std::string title;
  for (std::size_t at = 0; at < raw.size();) {
    char32_t ch = 0;
    std::size_t length = kivo::text::decode_one(raw, at, ch);
    if (length == 0) {
      ch = kReplacementCharacter;
      length = 1;
    }
    at += length;
    if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) continue;
    std::string encoded;
    kivo::text::append_utf8(ch, encoded);
    if (title.size() + encoded.size() > kMaxTitleBytes) break;
    title += encoded;
  }
  title_ = std::move(title);
  ++title_generation_;
}

// XTWINOPS: only pushing (22) and popping (23) the title are honoured.
void TerminalScreen::window_operation(const Parameters& params) {
  const std::uint16_t operation = params.first(0);
  if (operation == 22 && title_stack_.size() < kMaxTitleStack) {
    title_stack_.push_back(title_);
  } else if (operation == 23 && !title_stack_.empty()) {
    std::string previous = std::move(title_stack_.back());
    title_stack_.pop_back();
    if (previous != title_) {
      title_ = std::move(previous);
      ++title_generation_;
    }
  }
}

// OSC 4: pairs of an index and a colour; queries ("?") are not answered.
void TerminalScreen::set_palette(std::span<const std::string_view> fields) {
  bool changed = false;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto index = parse_index(fields[i]);
    const auto colour = parse_colour(fields[i + 1]);
    if (!index || !colour) continue;
    palette_[*index] = *colour;
    palette_set_.set(*index);
    changed = true;
  }
  if (changed) ++palette_generation_;
}

// OSC 104: the listed indices, or all of them, back to the palette's own colours.
void TerminalScreen::reset_palette(std::span<const std::string_view> fields) {
  if (fields.empty() || (fields.size() == 1 && fields[0].empty())) {
    palette_set_.reset();
  } else {
    for (const std::string_view field : fields) {
      if (const auto index = parse_index(field)) palette_set_.reset(*index);
    }
  }
  ++palette_generation_;
}

std::optional<std::uint32_t> TerminalScreen::palette_override(std::uint8_t index) const {
  if (!palette_set_.test(index)) return std::nullopt;
  return palette_[index];
}

}  // namespace remote::vt
