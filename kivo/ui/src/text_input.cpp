/*
 * Implements a single-line UTF-8 text field whose cursor_ and anchor_ are byte offsets kept on
 * character starts. handle_event turns pointer presses and keys into edits and caret moves,
 * keep_caret_visible adjusts the horizontal scroll_, and draw paints the placeholder, selection,
 * text and caret with the shared text renderer. In masked mode text is drawn, measured and
 * hit-tested as one bullet per character, and copy and cut are refused.
 */
#include "kivo/ui/widget/text_input.h"

#include <algorithm>

#include "kivo/ui/clipboard.h"
#include "kivo/ui/text_render.h"

namespace kivo::ui::widget::text_input {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Steps back to the previous character start: in "aé" (bytes 61 C3 A9), from 3 it returns 1.
std::size_t previous_boundary(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}

// Steps forward past one whole character: in "aé", from 1 it returns 3.
std::size_t next_boundary(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && is_continuation(s[i])) ++i;
  return i;
}

// Single-line text: line breaks and tabs become spaces, other controls are dropped.
std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      // A newline right after a space adds nothing, so "\r\n" gives one space.
      if (c == '\n' && !out.empty() && out.back() == ' ') continue;
      out += ' ';
    } else if (u >= 0x20 && u != 0x7f) {
      out += c;
    }
  }
  return out;
}

text_render::TextStyle style_for(double px) { return {.px = px}; }

constexpr std::string_view kBullet = "\u2022";

// What a masked input shows for `text` up to byte `end`: one bullet per character.
std::string bullets(const std::string& text, std::size_t end) {
  std::string out;
  for (std::size_t i = 0; i < std::min(end, text.size()); ++i) {
    // Only character starts add a bullet, so a two-byte character shows one; each bullet is three
    // bytes of UTF-8.
    if (!is_continuation(text[i])) out += kBullet;
  }
  return out;
}

}  // namespace

void TextInput::clear_securely() {
  // Writing through a volatile pointer keeps the zeroing from being dropped as dead stores before
  // the buffer is cleared.
  volatile char* bytes = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) bytes[i] = 0;
  text_.clear();
  text_.shrink_to_fit();
  set_cursor_pos(0);
}

void TextInput::set_text(std::string text) {
  text_ = std::move(text);
  if (cursor_ > text_.size()) cursor_ = text_.size();
  set_cursor_pos(cursor_);
}

void TextInput::set_cursor_pos(std::size_t index) {
  // Clamps to the text length, backs up to the start of the character holding index, and collapses
  // the selection by moving the anchor too.
  index = std::min(index, text_.size());
  while (index > 0 && index < text_.size() && is_continuation(text_[index])) --index;
  cursor_ = index;
  anchor_ = index;
}

void TextInput::move_to(std::size_t index, bool extend) {
  // The anchor is saved before set_cursor_pos collapses it and restored when extending, so Shift
  // moves keep the fixed end of the selection.
  const std::size_t anchor = anchor_;
  set_cursor_pos(index);
  if (extend) anchor_ = anchor;
}

bool TextInput::erase_selection() {
  const auto [from, to] = selection();
  if (from == to) return false;
  text_.erase(from, to - from);
  set_cursor_pos(from);
  return true;
}

void TextInput::insert(std::string_view text) {
  // Replaces any selection, inserts the cleaned text at the caret and leaves the caret after it.
  erase_selection();
  const std::string clean = single_line(text);
  text_.insert(cursor_, clean);
  set_cursor_pos(cursor_ + clean.size());
}

bool TextInput::handle_event(const Event& event) {
  if (!focused_) return false;
  if (const auto* press = std::get_if<PointerButtonEvent>(&event)) {
    // Presses that are released, non-primary or outside the field are not consumed; x becomes a
    // position in the unscrolled text.
    if (!press->pressed || press->button != PointerButton::Primary || !rect_.contains(press->position)) return false;
    const double x = press->position.x - rect_.x + scroll_;
    if (!masked_) {
      set_cursor_pos(text_render::TextRenderer::shared().index_at(text_, style_for(px_), x));
    } else {
      // The n-th bullet stands for the n-th character.
      const std::size_t n = text_render::TextRenderer::shared().index_at(bullets(text_, text_.size()), style_for(px_), x) /
                            kBullet.size();
      // n bullets are the bullet string's byte index divided by the bullet's byte length; the loop
      // walks n characters in text_ to find the matching byte offset.
      std::size_t at = 0;
      for (std::size_t chars = 0; at < text_.size() && chars < n; at = next_boundary(text_, at)) ++chars;
      set_cursor_pos(at);
    }
    return true;
  }
  const auto* key = std::get_if<KeyEvent>(&event);
  if (key == nullptr || !key->pressed) return false;
  // Control and Super both act as the command modifier.
  const bool command = key->modifiers.control || key->modifiers.super;
  const bool extend = key->modifiers.shift;
  const auto [from, to] = selection();
  if (key->key.kind == Key::Kind::Named) {
    const std::string& name = key->key.value;
    if (name == "Backspace") {
      if (!erase_selection()) {
        const std::size_t start = previous_boundary(text_, cursor_);
        text_.erase(start, cursor_ - start);
        set_cursor_pos(start);
      }
    } else if (name == "Delete") {
      // Removes the character after the caret; the caret stays where it is.
      if (!erase_selection()) text_.erase(cursor_, next_boundary(text_, cursor_) - cursor_);
    } else if (name == "ArrowLeft") {
      // Without Shift, a selection collapses to its start.
      move_to(from != to && !extend ? from : previous_boundary(text_, cursor_), extend);
    } else if (name == "ArrowRight") {
      move_to(from != to && !extend ? to : next_boundary(text_, cursor_), extend);
    } else if (name == "Home") {
      move_to(0, extend);
    } else if (name == "End") {
      move_to(text_.size(), extend);
    } else if (name == "Paste") {
      insert(clipboard::text());
    } else if (name == "Copy" || name == "Cut") {
      // Left unhandled when nothing is selected or the field is masked.
      if (from == to || masked_) return false;
      clipboard::set_text(text_.substr(from, to - from));
      if (name == "Cut") erase_selection();
    } else {
      return false;
    }
    return true;
  }
  if (command) {
    const std::string& letter = key->key.value;
    if (letter == "v" || letter == "V") {
      insert(clipboard::text());
      return true;
    }
    if (letter == "a" || letter == "A") {
      // Set directly because set_cursor_pos would collapse the selection it is making.
      anchor_ = 0;
      cursor_ = text_.size();
      return true;
    }
    if ((letter == "c" || letter == "C" || letter == "x" || letter == "X") && from != to && !masked_) {
      clipboard::set_text(text_.substr(from, to - from));
      if (letter == "x" || letter == "X") erase_selection();
      return true;
    }
    return false;
  }
  // Typed input uses the event's text, else the key value; insert still strips controls from it.
  const std::string& typed = key->text.empty() ? key->key.value : key->text;
  if (typed.empty()) return false;
  insert(typed);
  return true;
}

void TextInput::keep_caret_visible() {
  const std::string shown = masked_ ? bullets(text_, text_.size()) : std::string();
  const std::string& drawn = masked_ ? shown : text_;
  // For masked text the caret's byte index becomes an offset in the bullet string: two characters
  // before the caret give offset 6.
  const std::size_t at = masked_ ? bullets(text_, cursor_).size() : cursor_;
  auto& renderer = text_render::TextRenderer::shared();
  const double caret = renderer.caret_x(drawn, style_for(px_), at);
  const double width = std::max(rect_.w - 2, 1.0);
  if (caret - scroll_ < 0) scroll_ = caret;
  if (caret - scroll_ > width) scroll_ = caret - width;
  const double full = renderer.measure(drawn, px_).width;
  // Never leave empty space on the right while there is hidden text on the left.
  scroll_ = std::clamp(scroll_, 0.0, std::max(full - width, 0.0));
  // Applied again after the clamp in case the caret lies past the measured text width.
  if (caret - scroll_ > width) scroll_ = caret - width;
}

void TextInput::draw(Canvas& canvas, const tokens::colors::Colors& colors) {
  auto& renderer = text_render::TextRenderer::shared();
  // A sample with a capital and a descender gives a line height that does not change with the text
  // shown.
  const auto line = renderer.measure("Ag", px_);
  const double y = rect_.y + (rect_.h - line.height) / 2;
  // The clip reaches one pixel past each side so a caret at either edge is not cut off.
  ClipScope clip(canvas, {rect_.x - 1, rect_.y, rect_.w + 2, rect_.h});
  // A masked text is drawn, measured and pointed into as its bullets.
  const std::string shown = masked_ ? bullets(text_, text_.size()) : std::string();
  const std::string& drawn = masked_ ? shown : text_;
  const auto offset = [&](std::size_t index) { return masked_ ? bullets(text_, index).size() : index; };
  if (text_.empty()) {
    scroll_ = 0;
    if (!placeholder_.empty()) {
      renderer.draw(canvas, placeholder_, {rect_.x, y}, {.px = px_, .max_width = rect_.w}, colors.muted_text);
    }
  } else {
    keep_caret_visible();
    if (const auto [from, to] = selection(); focused_ && from != to) {
      const double x0 = renderer.caret_x(drawn, style_for(px_), offset(from)) - scroll_;
      const double x1 = renderer.caret_x(drawn, style_for(px_), offset(to)) - scroll_;
      canvas.fill_rect({rect_.x + x0, y, x1 - x0, line.height}, colors.accent.with_opacity(0.35));
    }
    renderer.draw(canvas, drawn, {rect_.x - scroll_, y}, style_for(px_), colors.text);
  }
  if (focused_) {
    // An empty field puts the caret at the left edge without measuring.
    const double caret = text_.empty() ? 0 : renderer.caret_x(drawn, style_for(px_), offset(cursor_)) - scroll_;
    canvas.fill_rect({rect_.x + caret, y + 1, 1.5, line.height - 2}, colors.focus_ring);
  }
}

}  // namespace kivo::ui::widget::text_input
