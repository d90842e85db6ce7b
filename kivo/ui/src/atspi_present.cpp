/*
 * Turns one access-tree node into what an AT-SPI element exposes. present picks an ATK role from
 * the node's role and placement, chooses name, text and description, and sets the feature bits and
 * states. The remaining functions do the character arithmetic of text offsets. All of them decode
 * through the same routine, so each invalid byte counts as one character everywhere.
 */
#include "atspi_present.h"

#include <glib.h>

#include <algorithm>

namespace kivo::ui::atspi {
namespace {

using a11y::Role;
using Kind = a11y::SemanticActionKind;

bool has(const std::vector<Kind>& actions, Kind kind) {
  return std::find(actions.begin(), actions.end(), kind) != actions.end();
}

// D-Bus refuses strings that are not UTF-8; a label built from outside bytes must not stop the
// whole tree from being read.
std::string valid_utf8(std::string_view text) {
  // Valid text is copied unchanged; otherwise GLib substitutes replacement characters for the
  // invalid sequences.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// A character grid the user types into: a text element that shows a value, or takes one.
bool is_terminal(const a11y::AccessNode& node) {
  return node.role == Role::Text && (!node.value.empty() || has(node.actions, Kind::SetValue));
}

AtkRole role_of(const a11y::AccessNode& node, Placement placement) {
  // The root is a frame whatever role its node declares.
  if (placement == Placement::Root) return ATK_ROLE_FRAME;
  switch (node.role) {
    case Role::Window: return ATK_ROLE_FRAME;
    case Role::Group: return ATK_ROLE_PANEL;
    case Role::Heading: return ATK_ROLE_HEADING;
    case Role::List: return ATK_ROLE_LIST;
    case Role::ListItem: return ATK_ROLE_LIST_ITEM;
    case Role::Button: return ATK_ROLE_PUSH_BUTTON;
    case Role::ToggleButton: return ATK_ROLE_TOGGLE_BUTTON;
    case Role::TextField: return ATK_ROLE_ENTRY;
    case Role::Text: return is_terminal(node) ? ATK_ROLE_TERMINAL : ATK_ROLE_LABEL;
    // A status straight under the window is a passing notice, announced when it appears; one
    // inside a screen reports that screen's state.
    case Role::Status: return placement == Placement::TopLevel ? ATK_ROLE_NOTIFICATION : ATK_ROLE_STATUSBAR;
    case Role::Image: return ATK_ROLE_IMAGE;
    case Role::Dialog: return ATK_ROLE_DIALOG;
    case Role::PageTabList: return ATK_ROLE_PAGE_TAB_LIST;
    case Role::PageTab: return ATK_ROLE_PAGE_TAB;
  }
  return ATK_ROLE_PANEL;
}

bool reads_as_text(Role role) {
  // These roles get the text interface, except at the root, which present excludes.
  return role == Role::TextField || role == Role::Text || role == Role::Status || role == Role::Heading;
}

// A sentence break is inserted unless the first part already ends in punctuation: "Host" and
// "Online" give "Host. Online", while "Status:" and "Online" give "Status: Online".
std::string joined(std::string first, std::string_view second) {
  if (second.empty()) return first;
  if (first.empty()) return std::string(second);
  const char last = first.back();
  first += (last == '.' || last == '!' || last == '?' || last == ':') ? " " : ". ";
  first += second;
  return first;
}

bool overlaps(const Rect& a, const Rect& b) {
  // The inequalities are strict, so rectangles that only touch at an edge, or that have zero width
  // or height, do not overlap.
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Code points never outnumber bytes, so reserving the byte count is enough.
std::vector<std::uint32_t> decode(std::string_view utf8) {
  std::vector<std::uint32_t> out;
  out.reserve(utf8.size());
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib returns -1 for an invalid sequence and -2 for one cut off at the end; both are treated
    // alike.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // A stray byte counts as one character, as the valid_utf8 replacement will.
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    out.push_back(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

// An end past the decoded length stops at that length; start at or after end yields an empty
// string.
std::string encode(const std::vector<std::uint32_t>& chars, std::size_t start, std::size_t end) {
  std::string out;
  char buffer[8];
  for (std::size_t i = start; i < end && i < chars.size(); ++i) {
    const int n = g_unichar_to_utf8(chars[i], buffer);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Presentation present(const a11y::AccessNode& node, Placement placement, std::optional<Rect> window) {
  Presentation p;
  p.role = role_of(node, placement);
  p.name = valid_utf8(node.label);
  const bool root = placement == Placement::Root;
  const bool text = !root && reads_as_text(node.role);
  const bool set_value = has(node.actions, Kind::SetValue);
  if (text) {
    p.features |= kText;
    // A Text, Status or Heading node with no value reads its label. A TextField always reads its
    // value, so an empty field reads as empty, not as its label.
    const bool shows_label = node.role != Role::TextField && node.value.empty();
    p.text = valid_utf8(shows_label ? node.label : node.value);
    p.description = valid_utf8(node.description);
    // The caret is clamped to the text's length: caret 10 on "abc" becomes 3.
    if (node.caret) p.caret = static_cast<int>(std::min<std::size_t>(*node.caret, char_count(p.text)));
  } else {
    // Elements without text of their own carry their value (a target, "Online") in the description.
    p.description = valid_utf8(joined(node.description, node.value));
  }
  // SetValue becomes editable text on a TextField and the value interface on anything else, which
  // is why it is kept out of the action list below.
  if (set_value) p.features |= node.role == Role::TextField ? kEditableText : kValue;
  if (root) p.features |= kWindow;
  for (const Kind kind : node.actions) {
    if (kind != Kind::SetValue) p.actions.push_back(kind);
  }
  if (!p.actions.empty()) p.features |= kAction;

  p.states.add(ATK_STATE_VISIBLE);
  p.states.add(ATK_STATE_ENABLED);
  p.states.add(ATK_STATE_SENSITIVE);
  // An element counts as showing unless both its bounds and the window are known and they do not
  // overlap.
  if (root || !node.bounds || !window || overlaps(*node.bounds, *window)) p.states.add(ATK_STATE_SHOWING);
  if (root) p.states.add(ATK_STATE_RESIZABLE);
  if (node.role == Role::TextField || has(node.actions, Kind::Focus)) p.states.add(ATK_STATE_FOCUSABLE);
  if (node.role == Role::TextField) {
    p.states.add(ATK_STATE_SINGLE_LINE);
    if (set_value) p.states.add(ATK_STATE_EDITABLE);
  }
  // The check is on the chosen ATK role, so it follows is_terminal's rule for Text nodes.
  if (p.role == ATK_ROLE_TERMINAL) {
    p.states.add(ATK_STATE_MULTI_LINE);
    p.states.add(ATK_STATE_FOCUSABLE);
  }
  // On a toggle button, selection means checked; on any other node, it means selected.
  if (node.role == Role::ToggleButton) {
    p.states.add(ATK_STATE_CHECKABLE);
    if (node.selected) p.states.add(ATK_STATE_CHECKED);
  } else if (node.selected) {
    p.states.add(ATK_STATE_SELECTED);
  }
  if (node.role == Role::ListItem || node.role == Role::PageTab) p.states.add(ATK_STATE_SELECTABLE);
  if (node.role == Role::Dialog) p.states.add(ATK_STATE_MODAL);
  p.wants_focus = node.focused;
  return p;
}

std::string_view atspi_action_name(a11y::SemanticActionKind kind) {
  switch (kind) {
    case Kind::Primary: return "click";
    case Kind::Focus: return "focus";
    case Kind::Toggle: return "toggle";
    case Kind::ScrollIntoView: return "scroll";
    case Kind::SetValue: return "set-value";
  }
  return "click";
}

int char_count(std::string_view utf8) { return static_cast<int>(decode(utf8).size()); }

std::string char_slice(std::string_view utf8, int start, int end) {
  const auto chars = decode(utf8);
  const auto n = static_cast<int>(chars.size());
  const int from = std::clamp(start, 0, n);
  // A negative end means up to the end; otherwise end is clamped between from and n. For example,
  // "héllo" from 1 to 3 gives "él".
  const int to = end < 0 ? n : std::clamp(end, from, n);
  return encode(chars, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

std::uint32_t char_at(std::string_view utf8, int offset) {
  const auto chars = decode(utf8);
  // A negative offset also yields 0.
  if (offset < 0 || offset >= static_cast<int>(chars.size())) return 0;
  return chars[static_cast<std::size_t>(offset)];
}

Span span_at(std::string_view text, int offset, TextUnit unit) {
  const auto chars = decode(text);
  const int n = static_cast<int>(chars.size());
  const auto at = [&](int i) { return chars[static_cast<std::size_t>(i)]; };
  switch (unit) {
    case TextUnit::Char: {
      const int o = std::clamp(offset, 0, n);
      // An offset at or past the end gives the empty span at the end: with 3 characters, offset 5
      // gives {3, 3}.
      return o >= n ? Span{n, n} : Span{o, o + 1};
    }
    case TextUnit::Word: {
      // A word starts at a non-space character that follows a space or begins the text. In "ab
      // cd", offset 1 or 2 gives {0, 4}, trailing spaces included. In "  ab", offset 0 gives {0,
      // 2}.
      if (n == 0) return {0, 0};
      const int o = std::clamp(offset, 0, n - 1);
      const auto space = [&](int i) { return g_unichar_isspace(at(i)) != 0; };
      const auto starts_word = [&](int i) { return !space(i) && (i == 0 || space(i - 1)); };
      int start = o;
      while (start > 0 && !starts_word(start)) --start;
      int end = o + 1;
      while (end < n && !starts_word(end)) ++end;
      return {start, end};
    }
    case TextUnit::Line: {
      const int o = std::clamp(offset, 0, n);
      int start = o;
      while (start > 0 && at(start - 1) != '\n') --start;
      int end = o;
      while (end < n && at(end) != '\n') ++end;
      // The span takes the line break with it: in "ab\ncd", offset 1 gives {0, 3} and offset 3
      // gives {3, 5}.
      if (end < n) ++end;
      return {start, end};
    }
  }
  return {0, 0};
}

std::optional<TextChange> text_change(std::string_view before, std::string_view after) {
  if (before == after) return std::nullopt;
  const auto a = decode(before);
  const auto b = decode(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix is limited to what the prefix left over, so the two never overlap. "aa" to "aaa"
  // gives prefix 2 and suffix 0, so "a" is inserted at 2; "abc" to "abxc" inserts "x" at 2.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  return TextChange{.position = static_cast<int>(prefix),
                    .removed = encode(a, prefix, a.size() - suffix),
                    .inserted = encode(b, prefix, b.size() - suffix)};
}

}  // namespace kivo::ui::atspi
