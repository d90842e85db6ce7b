/*
 * Holds the saved profiles, the connection form, the search text and the live sessions, and drives
 * screens, layout and painting from them. Every message goes through update to one apply overload,
 * and only the four that save go through the document. Six text inputs mirror strings in form_ and
 * search_: refill_inputs overwrites them all, while refresh_inputs spares the focused one. Each
 * frame runs layout, then painting, which rebuilds the hit regions from the state as it is then.
 */
#include "app/remote_app.h"

#include <algorithm>
#include <cmath>

#include "app/visible_list.h"
#include "kivo/base/overloaded.h"
#include "kivo/ui/clipboard.h"
#include "kivo/ui/text_render.h"

namespace remote::app {
namespace {

// The constructor pairs entry i with input i, and refill_inputs reads the host entry by field
// index, so the order must follow the field constants.
constexpr std::array<const char*, kFieldCount> kPlaceholders = {
    "Search machines…  ( / )", "My machine", "hostname or IP", "Port", "username", "group (optional)"};
// Replaces the host input's placeholder whenever the form's kind is Kivo.
constexpr const char* kKivoHostPlaceholder = "certified Kivo endpoint id";
constexpr double kInputTextSize = 14;

// The form's fields in the order Tab visits them, for each kind.
std::vector<int> tab_order(doc::ConnectionKind kind) {
  // Every order has at least two entries, which FocusNextField relies on when it falls back to
  // order[1].
  switch (kind) {
    case doc::ConnectionKind::Vnc: return {kNameField, kHostField, kPortField, kGroupField};
    case doc::ConnectionKind::Kivo: return {kNameField, kHostField};
    default: return {kNameField, kHostField, kPortField, kUserField, kGroupField};
  }
}

}  // namespace

RemoteApp::RemoteApp(std::vector<doc::ConnectionProfile> profiles, std::vector<DiscoveredDevice> devices)
    : profiles_(std::move(profiles)),
      devices_(std::move(devices)),
      inputs_{kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[0]),
              kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[1]),
              kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[2]),
              kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[3]),
              kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[4]),
              kivo::ui::widget::text_input::TextInput::local().with_placeholder(kPlaceholders[5])},
      sessions_(session::LaunchContext{.waker = [this] { return waker(); }, .device_requests = device_requests_}),
      last_paint_(kivo::ui::Clock::now()) {
  // The text size is set before refill_inputs fills the inputs, and the first visible profile
  // starts out selected.
  for (auto& input : inputs_) input.set_text_size(kInputTextSize);
  refill_inputs();
  select_first_visible();
}

const std::string& RemoteApp::field_text(int field) const {
  // Any index other than the five named fields, group included, falls to the default branch.
  switch (field) {
    case kSearchField: return search_;
    case kNameField: return form_.name;
    case kHostField: return form_.host;
    case kPortField: return form_.port;
    case kUserField: return form_.user;
    default: return form_.group;
  }
}

// Every string field_text returns is a non-const member, so casting away const here writes to an
// object that is itself modifiable.
std::string& RemoteApp::field_text_mut(int field) { return const_cast<std::string&>(field_text(field)); }

const std::vector<const doc::ConnectionProfile*>& RemoteApp::visible_profiles() const {
  // The cache is keyed on profiles_version_ and the search text. Any change to profiles_ must bump
  // the version, or the cached pointers into profiles_ go stale.
  if (visible_cache_.version != profiles_version_ || visible_cache_.search != search_) {
    visible_cache_.list = visible_list(profiles_, search_);
    visible_cache_.version = profiles_version_;
    visible_cache_.search = search_;
  }
  return visible_cache_.list;
}

const doc::ConnectionProfile* RemoteApp::find_profile(const Uuid& id) const {
  // A linear search. The returned pointer points into profiles_ and holds only until profiles_
  // changes.
  for (const auto& profile : profiles_) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

void RemoteApp::select_first_visible() {
  const auto& visible = visible_profiles();
  selected_ = visible.empty() ? std::nullopt : std::optional<Uuid>(visible.front()->id);
}

void RemoteApp::update(const AppMessage& message, kivo::doc::Document& document) {
  // Every message requests a repaint. Only SaveForm, ConfirmPending, ToggleFavorite and
  // ImportOpenSshHosts receive the document, which is why a scratch document is enough for view
  // operations.
  needs_repaint_ = true;
  std::visit(kivo::Overloaded{
                 [this](const msg::ShowList& m) { apply(m); },
                 [this](const msg::OpenNewForm& m) { apply(m); },
                 [this](const msg::OpenEditForm& m) { apply(m); },
                 [this](const msg::Select& m) { apply(m); },
                 [this](const msg::FocusField& m) { apply(m); },
                 [this](const msg::SetKind& m) { apply(m); },
                 [this](const msg::SetAuth& m) { apply(m); },
                 [this](const msg::CancelForm& m) { apply(m); },
                 [this](const msg::ToggleScale& m) { apply(m); },
                 [this](const msg::ToggleFullscreen& m) { apply(m); },
                 [this](const msg::PickDevice& m) { apply(m); },
                 [this](const msg::ToggleNavigation& m) { apply(m); },
                 [&](const msg::SaveForm& m) { apply(m, document); },
                 [this](const msg::Connect& m) { apply(m); },
                 [this](const msg::RequestConnect& m) { apply(m); },
                 [this](const msg::RequestDelete& m) { apply(m); },
                 [this](const msg::RequestTrustHostKey& m) { apply(m); },
                 [this](const msg::RequestForgetHostKey& m) { apply(m); },
                 [&](const msg::ConfirmPending& m) { apply(m, document); },
                 [this](const msg::CancelPending& m) { apply(m); },
                 [this](const msg::Disconnect& m) { apply(m); },
                 [&](const msg::ToggleFavorite& m) { apply(m, document); },
                 [this](const msg::SubmitCredentials& m) { apply(m); },
                 [this](const msg::CancelCredentials& m) { apply(m); },
                 [this](const msg::ToggleRemember& m) { apply(m); },
                 [this](const msg::FocusCredential& m) { apply(m); },
                 [&](const msg::ImportOpenSshHosts& m) { apply(m, document); },
                 [this](const msg::CopyDeviceId& m) { apply(m); },
                 [this](const msg::RequestNewSession& m) { apply(m); },
                 [this](const msg::RequestRetry& m) { apply(m); },
                 [this](const msg::ShowSession& m) { apply(m); },
                 [this](const msg::CloseSession& m) { apply(m); },
                 [this](const msg::StepSession& m) { apply(m); },
                 [this](const msg::MoveSession& m) { apply(m); },
                 [this](const msg::GoToSession& m) { apply(m); },
                 [this](const msg::MoveSelection& m) { apply(m); },
                 [this](const msg::ScrollList& m) { apply(m); },
                 [this](const msg::ClearSearch& m) { apply(m); },
                 [this](const msg::ScrollTerminal& m) { apply(m); },
                 [this](const msg::ShowHelp& m) { apply(m); },
                 [this](const msg::FocusNextField& m) { apply(m); },
                 [this](const msg::BlurField& m) { apply(m); },
                 [this](const msg::ListFromTop& m) { apply(m); },
             },
             message);
  // Leaving the Kivo form clears the copied mark. Showing the Kivo form fetches the device's own
  // id once, the first time it is needed, when a source is set.
  const bool device_form = std::holds_alternative<screen::Form>(screen_) && form_.kind == doc::ConnectionKind::Kivo;
  if (!device_form) device_id_copied_ = false;
  if (device_form && !own_device_id_ && device_id_source_) own_device_id_ = device_id_source_();
}

// --- message effects ---------------------------------------------------------------------

void RemoteApp::close_narrow_navigation() {
  // Only an explicit open override on a narrow layout is cleared. Otherwise the flap keeps its
  // state.
  if (narrow_ && flap_.open_override == true) flap_.open_override = false;
}

void RemoteApp::apply(const msg::ShowList&) {
  screen_ = screen::List{};
  blur_field();
  close_narrow_navigation();
}

// The form's contents are left in form_. The next OpenNewForm or OpenEditForm replaces them and
// refills the inputs.
void RemoteApp::apply(const msg::CancelForm&) { apply(msg::ShowList{}); }

void RemoteApp::apply(const msg::OpenNewForm&) {
  // Leave the field of the screen being left first: its blur must not count as touching a
  // field of the new form.
  blur_field();
  form_ = doc::ConnectionForm::new_form();
  problem_visibility_ = {};
  screen_ = screen::Form{FormNew{}};
  refill_inputs();
  focus_field(kNameField);
  close_narrow_navigation();
}

void RemoteApp::apply(const msg::OpenEditForm& m) {
  const auto* profile = find_profile(m.id);
  // An unknown id leaves the screen as it is. Unlike OpenNewForm, this does not close the narrow
  // navigation.
  if (profile == nullptr) return;
  blur_field();
  form_ = doc::ConnectionForm::from_profile(*profile);
  problem_visibility_ = {};
  screen_ = screen::Form{FormEdit{m.id}};
  refill_inputs();
  focus_field(kNameField);
}

void RemoteApp::scroll_into_view(const Uuid& id) {
  const auto& visible = visible_profiles();
  std::size_t index = visible.size();
  // The loop has no early break, so the last matching row wins. An id that is not visible returns
  // without scrolling.
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (visible[i]->id == id) index = i;
  }
  if (index == visible.size()) return;
  const double h = list_.row_height;
  // The viewport counts as at least one row. Rows sit at pitch h + 8, and the last row has no gap
  // after it. With h = 40, a viewport of 100 and 10 rows, max_offset = 480 − 8 − 100 = 372. Row 3
  // spans 144 to 184, so from offset 0 the view scrolls to 84.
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
  // max_scroll is only ever raised here, never lowered.
  list_.max_scroll = std::max(list_.max_scroll, max_offset);
}

void RemoteApp::apply(const msg::Select& m) {
  selected_ = m.id;
  if (m.reveal) scroll_into_view(m.id);
}

void RemoteApp::apply(const msg::MoveSelection& m) {
  const auto& visible = visible_profiles();
  if (visible.empty() || m.delta == 0) return;
  const auto at = std::ranges::find_if(visible, [&](const auto* p) { return selected_ && p->id == *selected_; });
  // A selection that the list does not show counts as row 0, so moving up lands on the first row
  // and moving 2 down lands on the third.
  const auto position = static_cast<std::ptrdiff_t>(at == visible.end() ? 0 : at - visible.begin());
  const auto next = std::clamp<std::ptrdiff_t>(position + m.delta, 0, static_cast<std::ptrdiff_t>(visible.size()) - 1);
  selected_ = visible[static_cast<std::size_t>(next)]->id;
  scroll_into_view(*selected_);
}

void RemoteApp::apply(const msg::ScrollList& m) {
  // The new offset is clamped to [0, max_scroll].
  list_scroll_ = std::clamp(list_scroll_ + m.delta, 0.0, list_.max_scroll);
}

void RemoteApp::apply(const msg::ClearSearch&) {
  search_.clear();
  // The inputs are refreshed because search_ changed outside set_field_text.
  blur_field();
  refresh_inputs();
}

void RemoteApp::apply(const msg::ScrollTerminal& m) {
  auto* terminal = shown_connected_terminal();
  // Nothing happens unless a connected terminal is shown. `to` sets an absolute view offset;
  // otherwise the view moves by `rows`.
  if (terminal == nullptr) return;
  if (m.to) {
    terminal->set_view_offset(*m.to);
  } else {
    terminal->scroll_view(m.rows);
  }
}

void RemoteApp::apply(const msg::ListFromTop&) {
  select_first_visible();
  list_scroll_ = 0;
}

void RemoteApp::apply(const msg::FocusNextField&) {
  if (!std::holds_alternative<screen::Form>(screen_)) return;
  const auto order = tab_order(form_.kind);
  int next = kNameField;
  if (focused_field_) {
    const auto it = std::find(order.begin(), order.end(), *focused_field_);
    // With nothing focused, Tab focuses the name field. A focused field outside this kind's order,
    // such as search or user on a VNC form, moves to order[1], the host. The last field wraps to
    // the first.
    next = it == order.end() ? order[1] : *(it + 1 == order.end() ? order.begin() : it + 1);
  }
  focus_field(next);
}

void RemoteApp::apply(const msg::FocusField& m) {
  // Indices outside [0, kFieldCount) are ignored.
  if (m.field >= 0 && m.field < kFieldCount) focus_field(m.field);
}

void RemoteApp::apply(const msg::CopyDeviceId&) {
  // The outer optional says whether the id has been fetched; the inner one says whether a fetched
  // id exists. Both must hold before the id is copied.
  if (!own_device_id_ || !*own_device_id_) return;
  kivo::ui::clipboard::set_text(**own_device_id_);
  device_id_copied_ = true;
}

void RemoteApp::apply(const msg::SetKind& m) {
  const auto previous_default = doc::default_port(form_.kind);
  form_.kind = m.kind;
  if (m.kind == doc::ConnectionKind::Kivo) {
    form_.port.clear();
    form_.auth = doc::ConnectionAuth::DeviceIdentity;
  } else {
    // A port still at the previous kind's default follows the kind: 22 would save a VNC
    // profile that can never connect.
    const auto port = doc::trim_text(form_.port);
    // An SSH form whose port is still "22", switched to VNC, takes VNC's default port. A port such
    // as "2222" is kept. A kind without a default gets "0".
    const bool was_default = previous_default && port == std::to_string(*previous_default);
    if (port.empty() || port == "0" || was_default) {
      form_.port = std::to_string(doc::default_port(m.kind).value_or(0));
    }
  }
  // If the current auth is not allowed for the new kind, the first allowed auth replaces it.
  if (!doc::auth_allowed(form_.kind, form_.auth)) form_.auth = doc::allowed_auths(form_.kind).front();
  refill_inputs();
}

// Unlike SetKind, this does not check the auth against the form's kind.
void RemoteApp::apply(const msg::SetAuth& m) { form_.auth = m.auth; }

void RemoteApp::apply(const msg::ToggleScale&) { scale_to_fit_ = !scale_to_fit_; }

void RemoteApp::apply(const msg::ToggleFullscreen&) { fullscreen_ = !fullscreen_; }

void RemoteApp::apply(const msg::PickDevice& m) {
  // An index past the discovered devices is ignored.
  if (m.index >= devices_.size()) return;
  const auto& device = devices_[m.index];
  form_.name = device.name;
  form_.host = device.endpoint_id;
  form_.kind = doc::ConnectionKind::Kivo;
  form_.auth = doc::ConnectionAuth::DeviceIdentity;
  form_.port.clear();
  refill_inputs();
  focus_field(kNameField);
}

// The override is set to the opposite of where the flap is currently headed, so the flap always
// flips.
void RemoteApp::apply(const msg::ToggleNavigation&) { flap_.open_override = !flap_.target_open(narrow_); }

// --- text fields -------------------------------------------------------------------------

void RemoteApp::refill_inputs() {
  // Every field's text is overwritten, the focused one included, and each cursor moves to the end
  // of its text in bytes. It is used when form_ has been replaced as a whole.
  inputs_[kHostField].set_placeholder(form_.kind == doc::ConnectionKind::Kivo ? kKivoHostPlaceholder
                                                                              : kPlaceholders[kHostField]);
  for (int field = 0; field < kFieldCount; ++field) {
    inputs_[field].set_text(field_text(field));
    inputs_[field].set_cursor_pos(field_text(field).size());
  }
}

void RemoteApp::refresh_inputs() {
  inputs_[kHostField].set_placeholder(form_.kind == doc::ConnectionKind::Kivo ? kKivoHostPlaceholder
                                                                              : kPlaceholders[kHostField]);
  for (int field = 0; field < kFieldCount; ++field) {
    // The focused input is skipped, so its text and cursor are not disturbed while the user edits
    // it.
    if (focused_field_ != field) inputs_[field].set_text(field_text(field));
  }
}

void RemoteApp::set_field_text(int field, std::string text) {
  if (field < 0 || field >= kFieldCount) return;
  // The port field keeps only ASCII digits, so "80a0" becomes "800".
  if (field == kPortField) std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
  auto& input = inputs_[field];
  const bool caret_at_end = input.cursor_pos() == input.text().size();
  const std::size_t caret = input.cursor_pos();
  const bool search_changed = field == kSearchField && field_text(field) != text;
  field_text_mut(field) = text;
  // The input is reset only when the filtered text differs from what it holds, for example after
  // digits were stripped. A caret at the end stays at the end; otherwise its old byte position is
  // kept.
  if (input.text() != text) {
    input.set_text(std::move(text));
    input.set_cursor_pos(caret_at_end ? input.text().size() : caret);
  }
  if (search_changed) {
    // A selection the search hides must not stay the one Enter connects to.
    const auto& visible = visible_profiles();
    // Changing the search also resets the list's scroll to the top.
    if (!selected_ || std::ranges::none_of(visible, [&](const auto* p) { return p->id == *selected_; })) {
      select_first_visible();
    }
    list_scroll_ = 0;
  }
  needs_repaint_ = true;
}

void RemoteApp::focus_field(int field) {
  // The previous field is blurred first, so it is counted as touched before the new field gains
  // focus.
  blur_field();
  focused_field_ = field;
  inputs_[field].set_focused(true);
}

void RemoteApp::blur_field() {
  if (!focused_field_) return;
  const int field = *focused_field_;
  inputs_[field].set_focused(false);
  focused_field_.reset();
  // Only the name, host and port fields, and only on the form screen, are marked as touched for
  // problem display.
  if (std::holds_alternative<screen::Form>(screen_)) {
    if (field == kNameField) problem_visibility_.name_touched = true;
    if (field == kHostField) problem_visibility_.host_touched = true;
    if (field == kPortField) problem_visibility_.port_touched = true;
  }
}

// --- layout and flap -------------------------------------------------------------------------

void RemoteApp::apply_layout(kivo::ui::Rect bounds) {
  using kivo::ui::widget::nav_split::LayoutClass;
  bounds_ = bounds;
  narrow_ = bounds.w < kNarrowWidth;
  // A deferred override is applied here, and the flap jumps straight to its position without
  // animating.
  if (pending_flap_override_) {
    flap_.open_override = pending_flap_override_;
    pending_flap_override_.reset();
    flap_.progress = flap_.target_progress(narrow_);
  }
  const LayoutClass layout_class = narrow_ ? LayoutClass::Narrow : LayoutClass::Wide;
  // The first layout snaps the flap into place. A later change between narrow and wide drops any
  // override, and the flap then animates toward its default.
  if (!flap_.last_layout_class) {
    flap_.last_layout_class = layout_class;
    flap_.progress = flap_.target_progress(narrow_);
  } else if (*flap_.last_layout_class != layout_class) {
    flap_.open_override.reset();
    flap_.last_layout_class = layout_class;
  }
}

void RemoteApp::advance_flap(kivo::ui::Clock::time_point now) {
  // The step is capped at 0.1 s, so a long pause does not jump the flap. At rate 14, a 16 ms frame
  // covers 1 − e^−0.224 ≈ 20% of the remaining distance. The flap snaps to its target within
  // 0.001, and until then it keeps requesting repaints.
  const double dt = std::min(std::chrono::duration<double>(now - last_paint_).count(), 0.1);
  last_paint_ = now;
  const double target = flap_.target_progress(narrow_);
  if (reduced_motion_) {
    flap_.progress = target;
    return;
  }
  flap_.progress += (target - flap_.progress) * (1 - std::exp(-14 * std::max(dt, 0.0)));
  if (std::abs(target - flap_.progress) < 0.001) {
    flap_.progress = target;
  } else {
    needs_repaint_ = true;
  }
}

void RemoteApp::set_reduced_motion(bool reduced) {
  reduced_motion_ = reduced;
  // With reduced motion, the flap is put at its target at once.
  if (reduced) flap_.progress = flap_.target_progress(narrow_);
  needs_repaint_ = true;
}

bool RemoteApp::wants_frame() const {
  // Output, pictures and status changes of a live session wake the loop instead
  // (poll_background); only animations ask for frames.
  const bool flap_moving = !reduced_motion_ && flap_.progress != flap_.target_progress(narrow_);
  // A paste still going out in pieces is sent on in the next turns.
  return flap_moving || tooltips_.pending() || sessions_.sending();
}

void RemoteApp::poll_background() {
  // A session left running behind the list still has its output read: a worker whose queue
  // stays full stops reading the connection, and typed or sent input would wait behind it.
  refresh_sessions();
  // A new user with an OpenSSH configuration is offered its hosts; read once, off the paint path.
  if (document_synced_ && profiles_.empty() && !openssh_hosts_) {
    // The attempt is recorded by emplace even when reading fails, so the import runs at most once.
    // It runs only after the document has synced and while no profile exists.
    const auto environment = ssh::current_openssh_environment();
    auto imported = ssh::import_openssh_config(environment, ssh::default_openssh_config_path(environment));
    openssh_hosts_.emplace();
    if (imported) {
      for (auto& host : imported->profiles) {
        // A host is kept only when validate_target reports nothing against it as an SSH public-key
        // target.
        if (!doc::validate_target(doc::ConnectionKind::Ssh, host.host, doc::ConnectionAuth::PublicKey)) {
          openssh_hosts_->push_back(std::move(host));
        }
      }
    }
    if (!openssh_hosts_->empty()) needs_repaint_ = true;
  }
}

// --- paint ---------------------------------------------------------------------------------------

void RemoteApp::layout(kivo::ui::Clock::time_point now) {
  // Inputs are refreshed and the flap advanced before the list is laid out and the terminal
  // fitted, so both use this frame's state. The list is laid out only while the list screen is
  // shown.
  refresh_inputs();
  advance_flap(now);
  if (tooltips_.tick(now)) needs_repaint_ = true;
  if (std::holds_alternative<screen::List>(screen_)) layout_list(content_area());
  // The grid follows the surface it settles at, whatever changed it (the window, the rail, full
  // screen), at once: an idle program learns its new size now, not at its next output. At most
  // one resize and one window-change request a frame, however fast the window is dragged.
  fit_terminal();
}

void RemoteApp::paint(kivo::ui::PaintContext& context) {
  layout(context.now);
  // Hit regions and element bounds are rebuilt from scratch by this frame's painters.
  hit_regions_.clear();
  element_bounds_.clear();

  auto& canvas = context.canvas;
  canvas.fill_rect(context.window, context.colors.background);
  const kivo::ui::Rect content = content_area();
  std::visit(kivo::Overloaded{[&](const screen::List&) { paint_list(context, content); },
                        [&](const screen::Form&) { paint_form(context, content); },
                        [&](const screen::Session&) { paint_session(context, content); }},
             screen_);
  // An open sheet hides the rail and the hover tooltip. Full screen hides only the rail.
  const bool covered = sheet_open();
  if (!fullscreen_ && !covered) paint_rail(context);
  paint_overlays(context);
  if (!covered) kivo::ui::widget::tooltip::draw_hover_tooltip(canvas, tooltips_, bounds_, context.colors);
}

}  // namespace remote::app
