// Pointer, wheel and keyboard input, focus movement and semantic actions. Input only
// produces messages; `update` changes the state. What belongs to the gesture itself stays
// here: where the pointer is and its tooltip, the text and caret of the field being typed in,
// and a terminal selection while it is dragged. Runs on the UI thread.

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/access_ids.h"
#include "app/remote_app.h"
#include "kivo/base/text.h"
#include "kivo/doc/document.h"

namespace remote::app {
namespace {

using kivo::ui::Event;
using kivo::ui::KeyEvent;
using kivo::ui::Point;
using kivo::ui::a11y::SemanticActionKind;

// List scroll distance for one wheel line: a wheel step of dy = 2 lines moves the list by -96.
constexpr double kLineScroll = 48;
// Width of the rail along the left edge; in the narrow layout with the flap forced open, clicks
// outside it and the toggle close the flap.
constexpr double kRailStrip = 64;

}  // namespace

// Every input message goes through update, which needs a document because some messages dispatch
// document actions.
void RemoteApp::send(const AppMessage& message, const kivo::ui::EventContext& context) {
  if (context.document != nullptr) {
    update(message, *context.document);
    return;
  }
  // Without the persisted document (offscreen review), edits go to a throw-away one.
  kivo::doc::Document scratch;
  update(message, scratch);
}

const HitRegion* RemoteApp::region_at(Point position) const {
  // Regions are searched from last to first, so the one added last wins where regions overlap.
  for (auto it = hit_regions_.rbegin(); it != hit_regions_.rend(); ++it) {
    if (it->rect.contains(position)) return &*it;
  }
  return nullptr;
}

// Derives tooltip text from a region's message, for regions without text of their own; other
// messages give no tooltip.
std::optional<std::string> RemoteApp::tooltip_for(const std::optional<AppMessage>& message) const {
  if (!message) return std::nullopt;
  if (std::holds_alternative<msg::ShowList>(*message)) return "Connections";
  if (std::holds_alternative<msg::OpenNewForm>(*message)) return "Add connection (Ctrl+N)";
  if (const auto* favorite = std::get_if<msg::ToggleFavorite>(&*message)) {
    const auto* profile = find_profile(favorite->id);
    if (profile == nullptr) return std::nullopt;
    return profile->favorite ? "Remove from favourites" : "Add to favourites";
  }
  if (std::holds_alternative<msg::ToggleNavigation>(*message)) {
    return flap_target_open() ? "Close navigation" : "Open navigation";
  }
  return std::nullopt;
}

// Pointer motion is handled before tooltips are dismissed, so only other events hide a tooltip.
// Keys then go to the credential sheet if it is open, then to the session tab shortcuts, then to a
// connected Kivo stream, and last to the application's own handling.
bool RemoteApp::on_event(const Event& event, const kivo::ui::EventContext& context) {
  if (const auto* moved = std::get_if<kivo::ui::PointerMoved>(&event)) return on_pointer_moved(*moved, context);
  if (tooltips_.dismiss()) needs_repaint_ = true;
  if (const auto* wheel = std::get_if<kivo::ui::Wheel>(&event)) return on_wheel(*wheel, context);
  if (const auto* button = std::get_if<kivo::ui::PointerButtonEvent>(&event)) return on_button(*button, context);
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    // While the credential sheet is up it receives every key, ahead of sessions and shortcuts.
    if (credential_sheet_) return on_credential_key(*key, context);
    // A connected device stream sees every key first, presses and releases alike; but the
    // release of the Escape that left full screen belongs to that press, not to the device.
    if (!key->pressed && key->code == "Escape" && escape_left_fullscreen_) {
      escape_left_fullscreen_ = false;
      return true;
    }
    // The tab keys stay the application's in every kind of session.
    if (key->pressed && !sheet_open() && !help_shown_ && session_shortcut(*key, context)) return true;
    if (auto* surface = connected_surface(); surface && surface->kind() == doc::ConnectionKind::Kivo) {
      const auto taken = surface->key(*key, fullscreen_);
      report_input(taken);
      // A result without a value, or with true, ends the key here; only an explicit false falls
      // through to the application's keys.
      if (!taken || *taken) return true;
    }
    return on_key(*key, context);
  }
  return false;
}

bool RemoteApp::on_pointer_moved(const kivo::ui::PointerMoved& moved, const kivo::ui::EventContext& context) {
  const Point position = moved.position;
  // The framework already delivers logical pixels.
  if (position != pointer_) {
    pointer_ = position;
    needs_repaint_ = true;
  }
  const HitRegion* region = region_at(position);
  std::optional<std::string> tip;
  // A region's own tooltip text wins over the one derived from its message.
  if (region != nullptr) tip = region->tooltip.empty() ? tooltip_for(region->message) : region->tooltip;
  if (tooltips_.on_pointer(tip, position, context.now)) {
    needs_repaint_ = true;
  }
  // The focused field also receives the motion, at the same position.
  if (focused_field_) inputs_[*focused_field_].handle_event(kivo::ui::PointerMoved{position});
  terminal_motion(moved);
  // Motion reaches the remote picture only in sessions without a terminal, and only once the
  // picture has a rectangle.
  if (auto* surface = connected_surface(); surface != nullptr && surface->terminal() == nullptr) {
    if (const auto rect = picture_rect()) report_input(surface->pointer_move(position, *rect));
  }
  return true;
}

bool RemoteApp::on_wheel(const kivo::ui::Wheel& wheel, const kivo::ui::EventContext& context) {
  if (terminal_wheel(wheel, context)) return true;
  if (auto* surface = connected_surface(); surface != nullptr && surface->terminal() == nullptr) {
    if (const auto rect = picture_rect()) {
      const auto taken =
          surface->wheel(wheel.unit == kivo::ui::Wheel::Unit::Line ? wheel.dy : wheel.dy / 48, pointer_, *rect);
      report_input(taken);
      if (!taken || *taken) return true;
    }
  }
  // The list scrolls only on the list screen while no sheet is open.
  if (!std::holds_alternative<screen::List>(screen_) || sheet_open()) return false;
  const double delta = wheel.unit == kivo::ui::Wheel::Unit::Line ? -kLineScroll * wheel.dy
                                                                  : -wheel.dy / std::max(context.scale_factor, 1e-6);
  // Example: with list_scroll_ at 0, max_scroll 500 and delta -48, the result clamps to 0, equals
  // the current value, and the wheel is reported unhandled.
  const double next = std::clamp(list_scroll_ + delta, 0.0, list_.max_scroll);
  if (std::abs(next - list_scroll_) <= std::numeric_limits<double>::epsilon()) return false;
  send(msg::ScrollList{delta}, context);
  return true;
}

bool RemoteApp::on_button(const kivo::ui::PointerButtonEvent& button, const kivo::ui::EventContext& context) {
  // While the help is shown, every button event is consumed and a press closes the help.
  if (help_shown_) {
    if (button.pressed) send(msg::ShowHelp{false}, context);
    return true;
  }
  if (auto* surface = connected_surface(); surface != nullptr && surface->terminal() == nullptr) {
    if (const auto rect = picture_rect()) {
      const auto taken = surface->pointer_button(button.button, button.pressed, pointer_, *rect);
      report_input(taken);
      if (!taken || *taken) return true;
    }
  }
  if (terminal_button(button, context)) return true;
  // Releases not taken by a session or terminal go only to the focused field.
  if (!button.pressed) return to_focused_input(button);
  const HitRegion* region = region_at(button.position);
  // A middle click on a tab closes it, as in every tabbed program.
  if (button.button == kivo::ui::PointerButton::Middle && region != nullptr && region->message && !sheet_open()) {
    if (const auto* tab = std::get_if<msg::ShowSession>(&*region->message)) {
      send(msg::CloseSession{tab->session}, context);
      return true;
    }
  }
  // Only the primary button acts from here on.
  if (button.button != kivo::ui::PointerButton::Primary) return false;
  // The credential sheet is modal: only its own fields and buttons react, and every click is
  // consumed.
  if (credential_sheet_) {
    if (region != nullptr && region->message) {
      if (const auto* focus = std::get_if<msg::FocusCredential>(&*region->message)) {
        send(*focus, context);
        // The field gets the click after it is focused, so the caret lands where it was clicked.
        credential_inputs_[focus->index].handle_event(button);
      } else if (std::holds_alternative<msg::SubmitCredentials>(*region->message) ||
                 std::holds_alternative<msg::CancelCredentials>(*region->message) ||
                 std::holds_alternative<msg::ToggleRemember>(*region->message)) {
        send(*region->message, context);
      }
    }
    needs_repaint_ = true;
    return true;
  }
  // A pending confirmation accepts only its confirm and cancel regions and swallows every other
  // click.
  if (confirmation_pending()) {
    if (region != nullptr && region->message &&
        (std::holds_alternative<msg::ConfirmPending>(*region->message) ||
         std::holds_alternative<msg::CancelPending>(*region->message))) {
      send(*region->message, context);
    }
    return true;
  }
  // With the flap forced open in the narrow layout, a click outside the rail strip and the toggle
  // does nothing but close the flap.
  if (narrow_ && flap_.open_override == true) {
    const kivo::ui::Rect strip{bounds_.x, bounds_.y, kRailStrip, bounds_.h};
    // The toggle sits 12 pixels in from the corner and is 40 by 40.
    const kivo::ui::Rect toggle{bounds_.x + 12, bounds_.y + 12, 40, 40};
    if (!strip.contains(button.position) && !toggle.contains(button.position)) {
      send(msg::ToggleNavigation{}, context);
      return true;
    }
  }
  if (region == nullptr) {
    // Clicking empty space takes focus from the field, and the click is reported unhandled.
    send(msg::BlurField{}, context);
    return false;
  }
  // A region without a message still consumes the click.
  if (!region->message) return true;
  if (const auto* focus = std::get_if<msg::FocusField>(&*region->message)) {
    send(*focus, context);
    // The caret goes where the field was clicked.
    inputs_[focus->field].handle_event(button);
    return true;
  }
  send(*region->message, context);
  return true;
}

// The app's field state is rewritten only when the input's text changed, so a caret move alone
// leaves it as it is.
bool RemoteApp::to_focused_input(const Event& event) {
  if (!focused_field_) return false;
  const int field = *focused_field_;
  auto& input = inputs_[field];
  const bool consumed = input.handle_event(event);
  if (input.text() != field_text(field)) set_field_text(field, input.text());
  needs_repaint_ = true;
  return consumed;
}

bool RemoteApp::on_key(const KeyEvent& key, const kivo::ui::EventContext& context) {
  // Key releases never act here.
  if (!key.pressed) return false;
  // The keyboard help stays until any key (Escape, F1, ?) or click.
  if (help_shown_) {
    send(msg::ShowHelp{false}, context);
    return true;
  }
  // A pending confirmation takes Enter and Escape; other keys still edit the focused field.
  if (confirmation_pending()) {
    if (key.key.is_named("Enter")) {
      send(msg::ConfirmPending{}, context);
      return true;
    }
    if (key.key.is_named("Escape")) {
      send(msg::CancelPending{}, context);
      return true;
    }
    return to_focused_input(key);
  }
  if (terminal_shortcut(key, context)) return true;
  // While a shell or a remote desktop has the keyboard, Control with a letter is theirs
  // (delete-word, new tab, …); the application's shortcuts are Control+Shift or Super there.
  const bool remote_has_control = remote_takes_keys() && !key.modifiers.shift;
  if (key.key.is_character() && ((key.modifiers.control && !remote_has_control) || key.modifiers.super)) {
    // Letters are lowercased, so the shortcut matches with or without Shift.
    const std::string shortcut = kivo::text::to_lower(key.key.value);
    if (shortcut == "n") {
      send(msg::OpenNewForm{}, context);
      return true;
    }
    if (shortcut == "f") {
      send(msg::FocusField{kSearchField}, context);
      // Off the list, ShowList goes first and focus is then sent again, so it lands on the list's
      // search field.
      if (!std::holds_alternative<screen::List>(screen_)) {
        send(msg::ShowList{}, context);
        send(msg::FocusField{kSearchField}, context);
      }
      return true;
    }
    if (shortcut == "w" && std::holds_alternative<screen::Session>(screen_)) {
      send(msg::Disconnect{}, context);
      return true;
    }
  }
  // In full screen, Escape bypasses the session, so it always leaves full screen.
  if (key.key.is_named("Escape") && fullscreen_) return on_named_key(key, context);
  // On a session screen the session gets the key before help and navigation keys.
  if (std::holds_alternative<screen::Session>(screen_) && send_key_to_session(key)) return true;
  // F1, or "?" outside a text field, shows the keyboard help (a connected session had the key).
  if ((key.key.is_named("F1") || (key.key.is_character() && key.key.value == "?" && !focused_field_)) &&
      !confirmation_pending()) {
    send(msg::ShowHelp{}, context);
    return true;
  }
  if (key.key.is_character() && key.key.value == "/" && !focused_field_ &&
      std::holds_alternative<screen::List>(screen_)) {
    send(msg::FocusField{kSearchField}, context);
    return true;
  }
  if (key.key.kind == kivo::ui::Key::Kind::Named && on_named_key(key, context)) return true;
  return to_focused_input(key);
}

bool RemoteApp::on_named_key(const KeyEvent& key, const kivo::ui::EventContext& context) {
  const bool on_list = std::holds_alternative<screen::List>(screen_);
  const bool on_form = std::holds_alternative<screen::Form>(screen_);
  const bool on_session = std::holds_alternative<screen::Session>(screen_);
  const std::string& name = key.key.value;
  if (name == "Enter") {
    if (on_list && selected_) send(msg::RequestConnect{*selected_}, context);
    if (on_form) send(msg::SaveForm{}, context);
    // Enter counts as handled on all three screens, even on a session screen where nothing is
    // sent.
    return on_list || on_form || on_session;
  }
  if (name == "Tab" && on_form) {
    send(msg::FocusNextField{}, context);
    return true;
  }
  if ((name == "ArrowDown" || name == "ArrowUp") && on_list && !focused_field_) {
    // Down moves the selection by +1 and Up by -1.
    send(msg::MoveSelection{name == "ArrowDown" ? 1 : -1}, context);
    return true;
  }
  // Escape is tried in order: close the forced-open flap, clear the search, cancel the form, leave
  // full screen, and otherwise leave the session screen through CancelForm.
  if (name == "Escape") {
    if (narrow_ && flap_.open_override == true) {
      send(msg::ToggleNavigation{}, context);
      return true;
    }
    if (on_list && focused_field_ == kSearchField) {
      send(msg::ClearSearch{}, context);
      return true;
    }
    if (on_form) {
      send(msg::CancelForm{}, context);
      return true;
    }
    if (on_session) {
      if (fullscreen_) {
        send(msg::ToggleFullscreen{}, context);
        // Its release is this press's, not the next session key's.
        escape_left_fullscreen_ = true;
      } else {
        send(msg::CancelForm{}, context);
      }
      return true;
    }
    return false;
  }
  return false;
}

bool RemoteApp::semantic_action(std::string_view id, const kivo::ui::a11y::SemanticAction& action,
                                const kivo::ui::EventContext& context) {
  const auto kind = action.kind;
  const auto is = [&](std::initializer_list<SemanticActionKind> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  // While the credential sheet or a pending confirmation is open, it takes every semantic action.
  if (credential_sheet_) return credential_semantic_action(id, action, context);
  if (confirmation_pending()) {
    // Only the sheet's own buttons act while it is open.
    if ((id != element::kConfirm && id != element::kCancel) || kind != SemanticActionKind::Primary) return false;
    send(id == element::kConfirm ? AppMessage{msg::ConfirmPending{}} : AppMessage{msg::CancelPending{}}, context);
    return true;
  }
  needs_repaint_ = true;
  // Fixed elements act only for the action kinds listed with them.
  if (const auto* fixed = element::find_fixed(id)) {
    if (std::find(fixed->actions.begin(), fixed->actions.end(), kind) == fixed->actions.end()) return false;
    send(fixed->message, context);
    return true;
  }
  if (const auto field = element::parse_field(id)) {
    if (is({SemanticActionKind::Focus, SemanticActionKind::Primary})) {
      send(msg::FocusField{*field}, context);
      return true;
    }
    if (kind != SemanticActionKind::SetValue) return false;
    // An edit of the field, as typing is.
    set_field_text(*field, action.value);
    inputs_[*field].set_cursor_pos(inputs_[*field].text().size());
    send(msg::FocusField{*field}, context);
    if (*field == kSearchField) send(msg::ListFromTop{}, context);
    return true;
  }
  if (const auto chosen = element::parse_kind(id)) {
    if (!is({SemanticActionKind::Primary, SemanticActionKind::Toggle})) return false;
    send(msg::SetKind{*chosen}, context);
    return true;
  }
  if (const auto auth = element::parse_auth(id)) {
    if (!is({SemanticActionKind::Primary, SemanticActionKind::Toggle}) || !doc::auth_allowed(form_.kind, *auth)) {
      return false;
    }
    send(msg::SetAuth{*auth}, context);
    return true;
  }
  if (const auto device = element::parse_device(id)) {
    if (!is({SemanticActionKind::Primary, SemanticActionKind::Focus})) return false;
    send(msg::PickDevice{*device}, context);
    return true;
  }
  if (const auto element = element::parse_connection(id)) return connection_action(*element, kind, context);
  if (id == element::kSurface && kind == SemanticActionKind::SetValue) {
    // Reading the history: the value is how many rows the view goes back from the bottom.
    auto* terminal = shown_connected_terminal();
    const std::string_view digits = action.value;
    // The value must be 1 to 9 decimal digits, which keeps stoul from throwing or overflowing;
    // "120" scrolls 120 rows back from the bottom.
    if (terminal == nullptr || digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    send(msg::ScrollTerminal{.to = static_cast<std::size_t>(std::stoul(std::string(digits)))}, context);
    return true;
  }
  // Retry and new session act on the shown session and are refused when none is shown.
  if ((id == element::kRetry || id == element::kNewSession) && kind == SemanticActionKind::Primary) {
    const auto shown = shown_session();
    if (!shown) return false;
    if (id == element::kRetry) {
      send(msg::RequestRetry{*shown}, context);
    } else {
      send(msg::RequestNewSession{sessions_.find(*shown)->profile}, context);
    }
    return true;
  }
  if (const auto tab = element::parse_session_tab(id)) {
    // Tabs of sessions that no longer exist are refused.
    if (sessions_.find(tab->session) == nullptr) return false;
    if (tab->close && kind == SemanticActionKind::Primary) {
      send(msg::CloseSession{tab->session}, context);
      return true;
    }
    if (!tab->close && is({SemanticActionKind::Primary, SemanticActionKind::Focus})) {
      send(msg::ShowSession{tab->session}, context);
      return true;
    }
  }
  return false;
}

bool RemoteApp::connection_action(const element::ConnectionElement& target, SemanticActionKind kind,
                                  const kivo::ui::EventContext& context) {
  const Uuid& uuid = target.id;
  const std::string_view verb = target.verb;
  // A connection without a verb answers only ScrollIntoView: a visible row is selected, and a
  // hidden one is reported handled with nothing changed.
  if (verb.empty()) {
    if (kind != SemanticActionKind::ScrollIntoView) return false;
    const auto& visible = visible_profiles();
    if (std::none_of(visible.begin(), visible.end(), [&](const auto* p) { return p->id == uuid; })) return true;
    send(msg::Select{uuid, true}, context);
    return true;
  }
  // A status card's key buttons act on the session it belongs to.
  if (verb == "trust-host-key" || verb == "forget-host-key") {
    if (kind != SemanticActionKind::Primary) return false;
    const auto shown = shown_session();
    // The shown session is used when it belongs to this profile; otherwise session_for looks one
    // up.
    const auto session = shown && sessions_.find(*shown)->profile == uuid ? shown : session_for(uuid, std::nullopt);
    if (!session) return false;
    if (verb == "trust-host-key") {
      send(msg::RequestTrustHostKey{*session}, context);
    } else {
      send(msg::RequestForgetHostKey{*session}, context);
    }
    return true;
  }
  struct Verb {
    std::string_view name;
    std::vector<SemanticActionKind> kinds;
    AppMessage (*make)(const Uuid&);
  };
  // Each verb lists the action kinds it accepts and builds its message from the profile id; a
  // known verb with another kind is refused, and an unknown verb ends in false.
  static const Verb verbs[] = {
      {"select", {SemanticActionKind::Primary, SemanticActionKind::Focus},
       [](const Uuid& u) -> AppMessage { return msg::Select{u}; }},
      {"favorite", {SemanticActionKind::Primary, SemanticActionKind::Toggle},
       [](const Uuid& u) -> AppMessage { return msg::ToggleFavorite{u}; }},
      {"edit", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::OpenEditForm{u}; }},
      {"connect", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::RequestConnect{u}; }},
      {"delete", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::RequestDelete{u}; }},
  };
  for (const auto& v : verbs) {
    if (v.name != verb) continue;
    if (std::find(v.kinds.begin(), v.kinds.end(), kind) == v.kinds.end()) return false;
    send(v.make(uuid), context);
    return true;
  }
  return false;
}

}  // namespace remote::app
