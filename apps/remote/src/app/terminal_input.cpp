// What the pointer, the wheel and a few keys do over a connected terminal: select (and copy),
// paste, scroll back through the history, or — when the program asked for the pointer — report
// to it; and the grid that follows the size of the surface.

#include <algorithm>
#include <cmath>

#include "app/remote_app.h"
#include "app/screens/terminal_geometry.h"
#include "kivo/base/text.h"
#include "kivo/ui/clipboard.h"
#include "vt/input_encoding.h"

namespace remote::app {
namespace {

// Two presses this close in time and place make a double (then triple) click.
constexpr auto kMultiClick = std::chrono::milliseconds(400);
// A second press counts as a repeat only when strictly closer than this, measured by straight-line
// distance from the last press.
constexpr double kMultiClickDistance = 4;
// Rows scrolled, or lines sent as keys, per wheel notch.
constexpr std::size_t kWheelLines = 3;

vt::MouseButton mouse_button(kivo::ui::PointerButton button) {
  switch (button) {
    case kivo::ui::PointerButton::Primary: return vt::MouseButton::Left;
    case kivo::ui::PointerButton::Middle: return vt::MouseButton::Middle;
    case kivo::ui::PointerButton::Secondary: return vt::MouseButton::Right;
    case kivo::ui::PointerButton::Other: return vt::MouseButton::None;
  }
  // Reached only for a value outside the four listed buttons.
  return vt::MouseButton::None;
}

}  // namespace

vt::TerminalScreen* RemoteApp::shown_connected_terminal() {
  auto* surface = connected_surface();
  // Only SSH surfaces that take input give their terminal; every other case gives null, and the
  // pointer and wheel handlers then let the event through.
  return surface != nullptr && surface->kind() == doc::ConnectionKind::Ssh ? surface->terminal() : nullptr;
}

// Example: on a settled surface 800 wide and 500 high, (800 - 32) / 8.4 = 91.4 gives 91 columns
// and (500 - 32) / 21 = 22.3 gives 22 rows. A tiny surface still gets at least 20 by 5.
void RemoteApp::fit_terminal() {
  const auto shown = shown_session();
  if (!shown) return;
  auto* surface = sessions_.find(*shown)->surface.get();
  if (surface->terminal() == nullptr || !surface->takes_input()) return;
  // The grid the surface settles at: while the rail moves, the shell hears of no size that
  // lasts one frame.
  const auto [columns, rows] = terminal_grid_for(session_surface(true));
  surface->fit_terminal(columns, rows);
}

void RemoteApp::send_to_terminal(std::string bytes) {
  auto* surface = connected_surface();
  // Empty output is skipped. A failure to queue becomes the notice.
  if (surface == nullptr || bytes.empty()) return;
  if (auto queued = surface->send_terminal_bytes(std::move(bytes)); !queued) {
    notice_ = queued.error();
    needs_repaint_ = true;
  }
}

bool RemoteApp::terminal_shortcut(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context) {
  auto* terminal = shown_connected_terminal();
  if (terminal == nullptr || !key.pressed) return false;
  auto& screen = *terminal;
  if (key.modifiers.control && key.modifiers.shift && key.key.is_character()) {
    const std::string letter = kivo::text::to_lower(key.key.value);
    if (letter == "c") {
      // Ctrl+Shift+C copies to both the clipboard and the primary selection. It is consumed even
      // with nothing selected, so it never reaches the remote.
      const std::string text = screen.selected_text();
      if (!text.empty()) {
        kivo::ui::clipboard::set_text(text);
        kivo::ui::clipboard::set_primary_text(text);
      }
      return true;
    }
    if (letter == "v") {
      // The view returns to the live screen before the paste, which is encoded for the terminal's
      // current modes.
      send(msg::ScrollTerminal{.to = 0}, context);
      send_to_terminal(vt::encode_paste(kivo::ui::clipboard::text(), screen.modes()));
      return true;
    }
  }
  if (key.modifiers.shift && !key.modifiers.control && (key.key.is_named("PageUp") || key.key.is_named("PageDown"))) {
    // One page is one row less than the screen: 24 rows scroll 23, and a screen of 1 row still
    // scrolls 1. PageUp sends the positive count.
    const auto page = static_cast<std::ptrdiff_t>(std::max<std::size_t>(screen.row_count(), 2) - 1);
    send(msg::ScrollTerminal{.rows = key.key.is_named("PageUp") ? page : -page}, context);
    return true;
  }
  return false;
}

bool RemoteApp::terminal_button(const kivo::ui::PointerButtonEvent& event, const kivo::ui::EventContext& context) {
  auto* terminal = shown_connected_terminal();
  if (terminal == nullptr) return false;
  auto& screen = *terminal;
  const auto cell = terminal_cell_at(session_surface(), event.position, screen.columns(), screen.row_count());
  // A release that ends a drag is consumed even off the grid. A selection's text goes to the
  // primary selection, and a reported release is sent only when the pointer is still over a cell.
  if (!event.pressed && terminal_drag_ != TerminalDrag::None) {
    const TerminalDrag drag = terminal_drag_;
    terminal_drag_ = TerminalDrag::None;
    if (drag == TerminalDrag::Selecting) {
      // What was selected is ready for a middle click anywhere, as on every X desktop.
      if (const std::string text = screen.selected_text(); !text.empty()) kivo::ui::clipboard::set_primary_text(text);
    } else if (cell) {
      send_to_terminal(vt::encode_mouse({.action = vt::MouseAction::Release, .button = mouse_button(event.button),
                                         .column = cell->first, .row = cell->second, .shift = event.modifiers.shift,
                                         .alt = event.modifiers.alt, .control = event.modifiers.control},
                                        screen.modes()));
    }
    return true;
  }
  if (!cell) return false;
  // The program has the pointer unless Shift is held, which keeps it for selecting here.
  const bool reporting = screen.modes().mouse_tracking != vt::MouseTracking::Off && !event.modifiers.shift;
  if (reporting) {
    const std::string report =
        vt::encode_mouse({.action = event.pressed ? vt::MouseAction::Press : vt::MouseAction::Release,
                          .button = mouse_button(event.button), .column = cell->first, .row = cell->second,
                          .shift = event.modifiers.shift, .alt = event.modifiers.alt, .control = event.modifiers.control},
                         screen.modes());
    // A reported press starts a drag, which is what Drag tracking waits for in terminal_motion.
    if (event.pressed) terminal_drag_ = TerminalDrag::Reporting;
    // Remembered so the motion handler does not report this same cell again.
    last_reported_cell_ = cell;
    send_to_terminal(report);
    return true;
  }
  // A release that ended no drag is consumed and does nothing.
  if (!event.pressed) return true;
  if (event.button == kivo::ui::PointerButton::Middle) {
    // A middle press pastes the primary selection after returning to the live screen.
    send(msg::ScrollTerminal{.to = 0}, context);
    send_to_terminal(vt::encode_paste(kivo::ui::clipboard::primary_text(), screen.modes()));
    return true;
  }
  // Other non-primary buttons are left to the rest of the app.
  if (event.button != kivo::ui::PointerButton::Primary) return false;
  const bool again = context.now - last_click_ < kMultiClick &&
                     std::hypot(event.position.x - last_click_at_.x, event.position.y - last_click_at_.y) <
                         kMultiClickDistance;
  // Example: presses 300 ms apart at one spot count 1, 2, 3, and a fourth fast press gives 3 % 3 +
  // 1 = 1, back to single cells. A slow or distant press resets to 1.
  click_count_ = again ? click_count_ % 3 + 1 : 1;
  last_click_ = context.now;
  last_click_at_ = event.position;
  const auto unit = click_count_ == 3 ? vt::SelectionUnit::Line
                    : click_count_ == 2 ? vt::SelectionUnit::Word
                                        : vt::SelectionUnit::Cell;
  screen.start_selection(screen.view_point(cell->first, cell->second), unit);
  terminal_drag_ = TerminalDrag::Selecting;
  needs_repaint_ = true;
  return true;
}

// A selection drag is never reported to the program, even under mouse tracking. It always consumes
// the motion, even when no cell is found.
bool RemoteApp::terminal_motion(const kivo::ui::PointerMoved& moved) {
  auto* terminal = shown_connected_terminal();
  if (terminal == nullptr) return false;
  auto& screen = *terminal;
  const auto cell = terminal_cell_at(session_surface(), moved.position, screen.columns(), screen.row_count());
  if (terminal_drag_ == TerminalDrag::Selecting) {
    // Past the grid's edge the selection goes on to the nearest cell.
    const kivo::ui::Rect surface = session_surface();
    // Clamped to just short of the right and bottom edges rather than onto them, so a point past
    // the surface maps to the last column or row.
    const kivo::ui::Point inside{std::clamp(moved.position.x, surface.x, std::nextafter(surface.right(), surface.x)),
                                 std::clamp(moved.position.y, surface.y, std::nextafter(surface.bottom(), surface.y))};
    if (const auto at = terminal_cell_at(surface, inside, screen.columns(), screen.row_count())) {
      screen.extend_selection(screen.view_point(at->first, at->second));
      needs_repaint_ = true;
    }
    return true;
  }
  const auto tracking = screen.modes().mouse_tracking;
  // Motion tracking reports every move. Drag tracking reports only while a reported press is held,
  // and those moves are sent as the left button.
  const bool wanted = tracking == vt::MouseTracking::Motion ||
                      (tracking == vt::MouseTracking::Drag && terminal_drag_ == TerminalDrag::Reporting);
  // Moves within the last reported cell, or off the grid, are not sent and are left to the rest of
  // the app.
  if (!wanted || !cell || cell == last_reported_cell_) return false;
  last_reported_cell_ = cell;
  send_to_terminal(vt::encode_mouse({.action = vt::MouseAction::Move,
                                     .button = terminal_drag_ == TerminalDrag::Reporting ? vt::MouseButton::Left
                                                                                         : vt::MouseButton::None,
                                     .column = cell->first, .row = cell->second, .shift = moved.modifiers.shift,
                                     .alt = moved.modifiers.alt, .control = moved.modifiers.control},
                                    screen.modes()));
  return true;
}

bool RemoteApp::terminal_wheel(const kivo::ui::Wheel& wheel, const kivo::ui::EventContext& context) {
  auto* terminal = shown_connected_terminal();
  if (terminal == nullptr || wheel.dy == 0) return false;
  auto& screen = *terminal;
  // The wheel uses the last known pointer position, and a wheel off the grid is not consumed.
  const auto cell = terminal_cell_at(session_surface(), pointer_, screen.columns(), screen.row_count());
  if (!cell) return false;
  // Rounded and capped at ten notches a turn: dy 0.4 rounds to 0 and is consumed without effect.
  // Positive dy means up.
  const int notches = std::clamp(static_cast<int>(std::lround(wheel.dy)), -10, 10);
  if (notches == 0) return true;
  // Under tracking without Shift, each notch is sent as one wheel press at the cell, with no
  // modifiers.
  if (screen.modes().mouse_tracking != vt::MouseTracking::Off && !wheel.modifiers.shift) {
    for (int i = 0; i < std::abs(notches); ++i) {
      send_to_terminal(vt::encode_mouse({.action = vt::MouseAction::Press,
                                         .button = notches > 0 ? vt::MouseButton::WheelUp : vt::MouseButton::WheelDown,
                                         .column = cell->first, .row = cell->second},
                                        screen.modes()));
    }
    return true;
  }
  // When the modes ask for it, the wheel turns into keys, 3 lines a notch. Otherwise it scrolls
  // the local history: dy 2 moves 6 rows.
  if (const std::string keys = vt::encode_wheel_as_keys(notches * static_cast<int>(kWheelLines), screen.modes());
      !keys.empty()) {
    send_to_terminal(keys);
    return true;
  }
  send(msg::ScrollTerminal{.rows = notches * static_cast<std::ptrdiff_t>(kWheelLines)}, context);
  return true;
}

}  // namespace remote::app
