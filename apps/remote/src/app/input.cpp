// Pointer, wheel and keyboard input, focus movement and semantic actions. Input only
// produces messages (and edits of the focused text field); `update` changes the state.

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/remote_app.h"
#include "kivo/base/text.h"
#include "kivo/doc/document.h"

namespace remote::app {
namespace {

using kivo::ui::Event;
using kivo::ui::KeyEvent;
using kivo::ui::Point;
using kivo::ui::a11y::SemanticActionKind;

constexpr double kLineScroll = 48;
constexpr double kRailStrip = 64;

constexpr std::string_view kFieldNames[kFieldCount] = {"search", "name", "host", "port", "user", "group"};
constexpr std::string_view kTabPrefix = "remote.session-tab:";

std::vector<int> tab_order(doc::ConnectionKind kind) {
  switch (kind) {
    case doc::ConnectionKind::Vnc: return {kNameField, kHostField, kPortField, kGroupField};
    case doc::ConnectionKind::Kivo: return {kNameField, kHostField};
    default: return {kNameField, kHostField, kPortField, kUserField, kGroupField};
  }
}

std::optional<kivo::Uuid> id_between(std::string_view id, std::string_view prefix, std::string_view suffix) {
  if (!id.starts_with(prefix) || !id.ends_with(suffix) || id.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const auto text = id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
  if (text.size() != 36) return std::nullopt;  // the tree writes the hyphenated form only
  return kivo::Uuid::parse(text);
}

}  // namespace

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
  for (auto it = hit_regions_.rbegin(); it != hit_regions_.rend(); ++it) {
    if (it->rect.contains(position)) return &*it;
  }
  return nullptr;
}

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

bool RemoteApp::on_event(const Event& event, const kivo::ui::EventContext& context) {
  if (const auto* moved = std::get_if<kivo::ui::PointerMoved>(&event)) return on_pointer_moved(*moved, context);
  if (tooltips_.dismiss()) needs_repaint_ = true;
  if (const auto* wheel = std::get_if<kivo::ui::Wheel>(&event)) return on_wheel(*wheel, context);
  if (const auto* button = std::get_if<kivo::ui::PointerButtonEvent>(&event)) return on_button(*button, context);
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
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
  if (region != nullptr) tip = region->tooltip.empty() ? tooltip_for(region->message) : region->tooltip;
  if (tooltips_.on_pointer(tip, position, context.now)) {
    needs_repaint_ = true;
  }
  if (focused_field_) inputs_[*focused_field_].handle_event(kivo::ui::PointerMoved{position});
  terminal_motion(moved);
  if (auto* surface = connected_surface(); surface != nullptr && surface->terminal() == nullptr) {
    if (const auto rect = picture_rect()) report_input(surface->pointer_move(position, *rect));
  }
  return true;
}

bool RemoteApp::on_wheel(const kivo::ui::Wheel& wheel, const kivo::ui::EventContext& context) {
  if (terminal_wheel(wheel)) return true;
  if (auto* surface = connected_surface(); surface != nullptr && surface->terminal() == nullptr) {
    if (const auto rect = picture_rect()) {
      const auto taken =
          surface->wheel(wheel.unit == kivo::ui::Wheel::Unit::Line ? wheel.dy : wheel.dy / 48, pointer_, *rect);
      report_input(taken);
      if (!taken || *taken) return true;
    }
  }
  if (!std::holds_alternative<screen::List>(screen_) || sheet_open()) return false;
  const double delta = wheel.unit == kivo::ui::Wheel::Unit::Line ? -kLineScroll * wheel.dy
                                                                  : -wheel.dy / std::max(context.scale_factor, 1e-6);
  const double next = std::clamp(list_scroll_ + delta, 0.0, list_.max_scroll);
  if (std::abs(next - list_scroll_) <= std::numeric_limits<double>::epsilon()) return false;
  list_scroll_ = next;
  needs_repaint_ = true;
  return true;
}

bool RemoteApp::on_button(const kivo::ui::PointerButtonEvent& button, const kivo::ui::EventContext& context) {
  if (help_shown_) {
    if (button.pressed) {
      help_shown_ = false;
      needs_repaint_ = true;
    }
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
  if (!button.pressed) return to_focused_input(button);
  const HitRegion* region = region_at(button.position);
  // A middle click on a tab closes it, as in every tabbed program.
  if (button.button == kivo::ui::PointerButton::Middle && region != nullptr && region->message && !sheet_open()) {
    if (const auto* tab = std::get_if<msg::ShowSession>(&*region->message)) {
      send(msg::CloseSession{tab->session}, context);
      return true;
    }
  }
  if (button.button != kivo::ui::PointerButton::Primary) return false;
  if (credential_sheet_) {
    if (region != nullptr && region->message) {
      if (const auto* focus = std::get_if<msg::FocusCredential>(&*region->message)) {
        send(*focus, context);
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
  if (confirmation_pending()) {
    if (region != nullptr && region->message &&
        (std::holds_alternative<msg::ConfirmPending>(*region->message) ||
         std::holds_alternative<msg::CancelPending>(*region->message))) {
      send(*region->message, context);
    }
    return true;
  }
  if (narrow_ && flap_.open_override == true) {
    const kivo::ui::Rect strip{bounds_.x, bounds_.y, kRailStrip, bounds_.h};
    const kivo::ui::Rect toggle{bounds_.x + 12, bounds_.y + 12, 40, 40};
    if (!strip.contains(button.position) && !toggle.contains(button.position)) {
      flap_.open_override = false;
      needs_repaint_ = true;
      return true;
    }
  }
  if (region == nullptr) {
    blur_field();
    needs_repaint_ = true;
    return false;
  }
  if (!region->message) return true;
  if (const auto* focus = std::get_if<msg::FocusField>(&*region->message)) {
    focus_field(focus->field);
    inputs_[focus->field].handle_event(button);
    needs_repaint_ = true;
    return true;
  }
  send(*region->message, context);
  return true;
}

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
  if (!key.pressed) return false;
  // The keyboard help stays until any key (Escape, F1, ?) or click.
  if (help_shown_) {
    help_shown_ = false;
    needs_repaint_ = true;
    return true;
  }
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
  if (terminal_shortcut(key)) return true;
  // While a shell or a remote desktop has the keyboard, Control with a letter is theirs
  // (delete-word, new tab, …); the application's shortcuts are Control+Shift or Super there.
  const bool remote_has_control = remote_takes_keys() && !key.modifiers.shift;
  if (key.key.is_character() && ((key.modifiers.control && !remote_has_control) || key.modifiers.super)) {
    const std::string shortcut = kivo::text::to_lower(key.key.value);
    if (shortcut == "n") {
      send(msg::OpenNewForm{}, context);
      return true;
    }
    if (shortcut == "f") {
      send(msg::FocusField{kSearchField}, context);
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
  if (key.key.is_named("Escape") && fullscreen_) return on_named_key(key, context);
  if (std::holds_alternative<screen::Session>(screen_) && send_key_to_session(key)) return true;
  // F1, or "?" outside a text field, shows the keyboard help (a connected session had the key).
  if ((key.key.is_named("F1") || (key.key.is_character() && key.key.value == "?" && !focused_field_)) &&
      !confirmation_pending()) {
    help_shown_ = true;
    needs_repaint_ = true;
    return true;
  }
  if (key.key.is_character() && key.key.value == "/" && !focused_field_ &&
      std::holds_alternative<screen::List>(screen_)) {
    focus_field(kSearchField);
    needs_repaint_ = true;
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
    return on_list || on_form || on_session;
  }
  if (name == "Tab" && on_form) {
    tab_focus();
    return true;
  }
  if ((name == "ArrowDown" || name == "ArrowUp") && on_list && !focused_field_) {
    move_selection(name == "ArrowDown" ? 1 : -1);
    return true;
  }
  if (name == "Escape") {
    if (narrow_ && flap_.open_override == true) {
      flap_.open_override = false;
      needs_repaint_ = true;
      return true;
    }
    if (on_list && focused_field_ == kSearchField) {
      search_.clear();
      blur_field();
      refresh_inputs();
      needs_repaint_ = true;
      return true;
    }
    if (on_form) {
      send(msg::CancelForm{}, context);
      return true;
    }
    if (on_session) {
      if (fullscreen_) {
        fullscreen_ = false;
        escape_left_fullscreen_ = true;
        needs_repaint_ = true;
      } else {
        send(msg::CancelForm{}, context);
      }
      return true;
    }
    return false;
  }
  return false;
}

void RemoteApp::tab_focus() {
  const auto order = tab_order(form_.kind);
  int next = kNameField;
  if (focused_field_) {
    const auto it = std::find(order.begin(), order.end(), *focused_field_);
    next = it == order.end() ? order[1] : *(it + 1 == order.end() ? order.begin() : it + 1);
  }
  focus_field(next);
  needs_repaint_ = true;
}

void RemoteApp::move_selection(int delta) {
  const auto& visible = visible_profiles();
  if (visible.empty()) return;
  std::size_t position = 0;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (selected_ && visible[i]->id == *selected_) position = i;
  }
  if (delta > 0) {
    position = std::min(position + 1, visible.size() - 1);
  } else if (position > 0) {
    position -= 1;
  }
  selected_ = visible[position]->id;
  scroll_into_view(*selected_);
  needs_repaint_ = true;
}

void RemoteApp::scroll_into_view(const Uuid& id) {
  const auto& visible = visible_profiles();
  std::size_t index = visible.size();
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (visible[i]->id == id) index = i;
  }
  if (index == visible.size()) return;
  const double h = list_.row_height;
  const double v = std::max(list_.viewport, h);
  const double pitch = h + 8;
  const double max_offset = std::max(pitch * static_cast<double>(visible.size()) - 8 - v, 0.0);
  const double row_top = pitch * static_cast<double>(index);
  const double row_bottom = row_top + h;
  if (list_scroll_ > row_top) {
    list_scroll_ = row_top;
  } else if (row_bottom > list_scroll_ + v) {
    list_scroll_ = row_bottom - v;
  }
  list_scroll_ = std::clamp(list_scroll_, 0.0, max_offset);
  list_.max_scroll = std::max(list_.max_scroll, max_offset);
  needs_repaint_ = true;
}

bool RemoteApp::semantic_action(std::string_view id, const kivo::ui::a11y::SemanticAction& action,
                                const kivo::ui::EventContext& context) {
  const auto kind = action.kind;
  const auto is = [&](std::initializer_list<SemanticActionKind> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  if (credential_sheet_) return credential_semantic_action(id, action, context);
  if (confirmation_pending()) {
    if (kind != SemanticActionKind::Primary) return false;
    if (id == "remote.confirmation.cancel") {
      send(msg::CancelPending{}, context);
      return true;
    }
    if (id == "remote.confirmation.confirm") {
      send(msg::ConfirmPending{}, context);
      return true;
    }
    return false;
  }
  needs_repaint_ = true;
  if (id.starts_with("remote.field:")) {
    const auto name = id.substr(std::string_view("remote.field:").size());
    const auto it = std::find(std::begin(kFieldNames), std::end(kFieldNames), name);
    if (it == std::end(kFieldNames)) return false;
    const int field = static_cast<int>(it - std::begin(kFieldNames));
    if (is({SemanticActionKind::Focus, SemanticActionKind::Primary})) {
      focus_field(field);
      return true;
    }
    if (kind != SemanticActionKind::SetValue) return false;
    set_field_text(field, action.value);
    inputs_[field].set_cursor_pos(inputs_[field].text().size());
    focus_field(field);
    if (field == kSearchField) {
      select_first_visible();
      list_scroll_ = 0;
    }
    return true;
  }
  if (id.starts_with("remote.kind:") && is({SemanticActionKind::Primary, SemanticActionKind::Toggle})) {
    const auto label = id.substr(std::string_view("remote.kind:").size());
    const auto kind_value = label == "VNC"  ? doc::ConnectionKind::Vnc
                            : label == "RDP" ? doc::ConnectionKind::Rdp
                            : label == "Kivo" ? doc::ConnectionKind::Kivo
                                              : doc::ConnectionKind::Ssh;
    send(msg::SetKind{kind_value}, context);
    return true;
  }
  if (id.starts_with("remote.auth:") && is({SemanticActionKind::Primary, SemanticActionKind::Toggle})) {
    const auto name = id.substr(std::string_view("remote.auth:").size());
    const auto auth = name == "public-key"        ? doc::ConnectionAuth::PublicKey
                      : name == "device-identity" ? doc::ConnectionAuth::DeviceIdentity
                                                  : doc::ConnectionAuth::Password;
    if (!doc::auth_allowed(form_.kind, auth)) return false;
    send(msg::SetAuth{auth}, context);
    return true;
  }
  if (id.starts_with("remote.device:") && is({SemanticActionKind::Primary, SemanticActionKind::Focus})) {
    const auto digits = id.substr(std::string_view("remote.device:").size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
    send(msg::PickDevice{static_cast<std::size_t>(std::stoul(std::string(digits)))}, context);
    return true;
  }
  struct Suffix {
    std::string_view suffix;
    std::vector<SemanticActionKind> kinds;
    AppMessage (*make)(const Uuid&);
  };
  static const Suffix suffixes[] = {
      {":select", {SemanticActionKind::Primary, SemanticActionKind::Focus},
       [](const Uuid& u) -> AppMessage { return msg::Select{u}; }},
      {":favorite", {SemanticActionKind::Primary, SemanticActionKind::Toggle},
       [](const Uuid& u) -> AppMessage { return msg::ToggleFavorite{u}; }},
      {":edit", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::OpenEditForm{u}; }},
      {":connect", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::RequestConnect{u}; }},
      {":delete", {SemanticActionKind::Primary}, [](const Uuid& u) -> AppMessage { return msg::RequestDelete{u}; }},
  };
  // A status card's key buttons act on the session it belongs to.
  for (const std::string_view suffix : {std::string_view(":trust-host-key"), std::string_view(":forget-host-key")}) {
    const auto uuid = id_between(id, "remote.connection:", suffix);
    if (!uuid) continue;
    if (kind != SemanticActionKind::Primary) return false;
    const auto shown = shown_session();
    const auto session = shown && sessions_.find(*shown)->profile == *uuid ? shown : session_for(*uuid, std::nullopt);
    if (!session) return false;
    if (suffix == ":trust-host-key") {
      send(msg::RequestTrustHostKey{*session}, context);
    } else {
      send(msg::RequestForgetHostKey{*session}, context);
    }
    return true;
  }
  for (const auto& s : suffixes) {
    if (auto uuid = id_between(id, "remote.connection:", s.suffix)) {
      if (std::find(s.kinds.begin(), s.kinds.end(), kind) == s.kinds.end()) return false;
      send(s.make(*uuid), context);
      return true;
    }
  }
  if (auto uuid = id_between(id, "remote.connection:", "")) {
    if (kind != SemanticActionKind::ScrollIntoView) return false;
    const auto& visible = visible_profiles();
    if (std::none_of(visible.begin(), visible.end(), [&](const auto* p) { return p->id == *uuid; })) return true;
    selected_ = *uuid;
    scroll_into_view(*uuid);
    return true;
  }
  if (id == "remote.session.surface" && kind == SemanticActionKind::SetValue) {
    // Reading the history: the value is how many rows the view goes back from the bottom.
    auto* terminal = shown_connected_terminal();
    const std::string_view digits = action.value;
    if (terminal == nullptr || digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    terminal->set_view_offset(static_cast<std::size_t>(std::stoul(std::string(digits))));
    return true;
  }
  if ((id == "remote.session.retry" || id == "remote.session.new") && kind == SemanticActionKind::Primary) {
    const auto shown = shown_session();
    if (!shown) return false;
    if (id == "remote.session.retry") {
      send(msg::RequestRetry{*shown}, context);
    } else {
      send(msg::RequestNewSession{sessions_.find(*shown)->profile}, context);
    }
    return true;
  }
  // The tabs: "remote.session-tab:<number>" shows one, with ":close" closes it.
  if (id.starts_with(kTabPrefix)) {
    const auto rest = id.substr(kTabPrefix.size());
    const bool close = rest.ends_with(":close");
    const auto digits = close ? rest.substr(0, rest.size() - 6) : rest;
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const SessionId session = std::stoull(std::string(digits));
    if (sessions_.find(session) == nullptr) return false;
    if (close && kind == SemanticActionKind::Primary) {
      send(msg::CloseSession{session}, context);
      return true;
    }
    if (!close && is({SemanticActionKind::Primary, SemanticActionKind::Focus})) {
      send(msg::ShowSession{session}, context);
      return true;
    }
    return false;
  }
  struct Fixed {
    std::string_view id;
    std::vector<SemanticActionKind> kinds;
    AppMessage message;
  };
  const Fixed fixed[] = {
      {"remote.nav.toggle", {SemanticActionKind::Primary, SemanticActionKind::Toggle}, msg::ToggleNavigation{}},
      {"remote.nav.list", {SemanticActionKind::Primary}, msg::ShowList{}},
      {"remote.connection.new", {SemanticActionKind::Primary}, msg::OpenNewForm{}},
      {"remote.form.cancel", {SemanticActionKind::Primary}, msg::CancelForm{}},
      {"remote.form.save", {SemanticActionKind::Primary}, msg::SaveForm{}},
      {"remote.session.disconnect", {SemanticActionKind::Primary}, msg::Disconnect{}},
      {"remote.session.scale", {SemanticActionKind::Primary, SemanticActionKind::Toggle}, msg::ToggleScale{}},
      {"remote.session.fullscreen", {SemanticActionKind::Primary}, msg::ToggleFullscreen{}},
      {"remote.connections.import-openssh", {SemanticActionKind::Primary}, msg::ImportOpenSshHosts{}},
      {"remote.form.copy-device-id", {SemanticActionKind::Primary}, msg::CopyDeviceId{}},
  };
  for (const auto& f : fixed) {
    if (id != f.id) continue;
    if (std::find(f.kinds.begin(), f.kinds.end(), kind) == f.kinds.end()) return false;
    send(f.message, context);
    return true;
  }
  return false;
}

}  // namespace remote::app
