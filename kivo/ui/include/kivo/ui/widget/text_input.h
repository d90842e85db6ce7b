#pragma once
// A single-line text editor: caret, selection, typing, deletion, caret movement, copy,
// cut and paste, and horizontal scrolling when the text is wider than its box. UTF-8
// throughout; the caret and the selection's ends only ever sit on character boundaries.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "kivo/ui/canvas.h"
#include "kivo/ui/event.h"
#include "kivo/ui/tokens.h"

namespace kivo::ui::widget::text_input {

class TextInput {
 public:
  // An input that keeps its text itself (not bound to a document).
  static TextInput local() { return TextInput(); }
  TextInput with_placeholder(std::string placeholder) && {
    placeholder_ = std::move(placeholder);
    return std::move(*this);
  }

  void set_placeholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
  const std::string& placeholder() const { return placeholder_; }

  // Replaces the text; the caret keeps its place when it still fits, else goes to the end.
  void set_text(std::string text);
  const std::string& text() const { return text_; }

  // Moves the caret to byte `index`, snapped back to a character boundary; no selection.
  void set_cursor_pos(std::size_t index);
  std::size_t cursor_pos() const { return cursor_; }
  // The selected bytes [first, second); empty when first == second.
  std::pair<std::size_t, std::size_t> selection() const {
    return {std::min(anchor_, cursor_), std::max(anchor_, cursor_)};
  }

  // A masked input shows one bullet per character and never copies or cuts its text.
  void set_masked(bool masked) { masked_ = masked; }
  bool masked() const { return masked_; }
  // Wipes the text's bytes before letting them go (for passwords).
  void clear_securely();

  void set_focused(bool focused) { focused_ = focused; }
  bool focused() const { return focused_; }

  // The pixel size of the text (before the renderer's text scale).
  void set_text_size(double px) { px_ = px; }
  double text_size() const { return px_; }

  // Handles a key press or a primary press while focused; tells whether it consumed it.
  // Shift with Left, Right, Home or End extends the selection; Control (or Super) with A
  // selects everything, with C copies, X cuts and V pastes. Keys it leaves alone: Enter,
  // Tab, Escape, Up, Down and anything else with Control or Super.
  bool handle_event(const Event& event);

  // The rectangle the text occupies, as the owner lays it out (padding excluded).
  void apply_layout_external(Rect rect) { rect_ = rect; }
  Rect layout() const { return rect_; }

  // Draws the text (or the placeholder in muted text) and, when focused, the caret.
  void draw(Canvas& canvas, const tokens::colors::Colors& colors);

 private:
  TextInput() = default;
  void insert(std::string_view text);
  // Removes the selection; whether there was one.
  bool erase_selection();
  // Moves the caret; with `extend` the selection's other end stays where it was.
  void move_to(std::size_t index, bool extend);
  void keep_caret_visible();

  std::string text_;
  std::string placeholder_;
  std::size_t cursor_ = 0;
  std::size_t anchor_ = 0;  // the selection's other end; == cursor_ when nothing is selected
  bool focused_ = false;
  bool masked_ = false;
  double px_ = 14;
  double scroll_ = 0;
  Rect rect_;
};

}  // namespace kivo::ui::widget::text_input
