#pragma once
// The application object: every piece of user-interface state, changed in one place
// (`update`) by messages that input, semantic actions, operations and review states
// produce.

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/access_ids.h"
#include "app/app_message.h"
#include "app/confirmation.h"
#include "app/pending_operation.h"
#include "device/device_requests.h"
#include "doc/profile.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/ui/application.h"
#include "kivo/ui/widget/nav_split.h"
#include "kivo/ui/widget/text_input.h"
#include "kivo/ui/widget/tooltip.h"
#include "session/session_set.h"
#include "ssh/openssh_config.h"

namespace remote::app {

// A device that offered itself for a workspace stream.
struct DiscoveredDevice {
  std::string name;
  std::string endpoint_id;
  bool online = true;
};

// A clickable area recorded by the last paint; one without a message only blocks
// what lies under it.
struct HitRegion {
  kivo::ui::Rect rect;
  std::optional<AppMessage> message;
  // Shown after a hover instead of the message's own tooltip (empty: the message's, if any).
  std::string tooltip;
};

// Which of the form's fields the user has left at least once, and whether a save
// was attempted: together they decide which validation messages are shown.
using doc::ProblemVisibility;

class RemoteApp : public kivo::ui::Application, public kivo::p2p::DeviceStreamClient {
 public:
  static constexpr std::string_view kTypeName = "remote::app::RemoteApp";
  static constexpr double kNarrowWidth = 720;

  RemoteApp(std::vector<doc::ConnectionProfile> profiles, std::vector<DiscoveredDevice> devices);

  // Where this device's endpoint id comes from (reading, or making, its key): asked once, when
  // a form for a device profile first shows. Without a source the form does not mention it.
  using DeviceIdSource = std::function<std::expected<std::string, std::string>()>;
  void set_device_id_source(DeviceIdSource source) { device_id_source_ = std::move(source); }
  // The id (or why there is none), once asked for.
  const std::optional<std::expected<std::string, std::string>>& own_device_id() const { return own_device_id_; }

  // Applies one message. `document` is what remote actions are dispatched against.
  void update(const AppMessage& message, kivo::doc::Document& document);

  // --- framework calls -------------------------------------------------------------
  std::string_view type_name() const override { return kTypeName; }
  std::string_view short_name() const override { return "RemoteApp"; }
  void document_changed(kivo::doc::Document& document) override;
  void apply_layout(kivo::ui::Rect bounds) override;
  void paint(kivo::ui::PaintContext& context) override;
  bool on_event(const kivo::ui::Event& event, const kivo::ui::EventContext& context) override;
  kivo::ui::a11y::AccessNode access_tree() const override;
  bool semantic_action(std::string_view id, const kivo::ui::a11y::SemanticAction& action,
                       const kivo::ui::EventContext& context) override;
  kivo::ui::Rect bounds() const override { return bounds_; }
  void set_reduced_motion(bool reduced) override;
  bool first_document_sync_pending() const override { return !document_synced_; }
  bool wants_frame() const override;
  void poll_background() override;
  // Device streams: what the framework's service takes and delivers (session.cpp).
  std::vector<kivo::p2p::DeviceStreamRequest> take_device_stream_requests() override;
  void deliver_device_stream_event(const kivo::p2p::DeviceStreamEvent& event) override;
  bool needs_repaint() const override { return needs_repaint_; }
  void clear_repaint() override { needs_repaint_ = false; }

  // Automation: the resource tree (resources.cpp) and operations (operations.cpp). A live
  // session is named by its profile and, optionally, its number (none: the profile's first).
  std::vector<kivo::actions::Resource> action_resources(kivo::doc::Document& document) override;
  std::vector<std::string> operation_types() const override;
  kivo::ui::operation::PerformResult perform_operation(const kivo::ui::Invocation& invocation,
                                                       kivo::actions::OperationClass declared,
                                                       const kivo::ui::EventContext& context) override;
  kivo::ui::operation::StartResult start_operation(const kivo::ui::Invocation& invocation,
                                                   kivo::actions::OperationClass declared,
                                                   const kivo::ui::InvocationId& id,
                                                   const kivo::ui::EventContext& context) override;
  kivo::ui::operation::PollResult poll_operation(const kivo::ui::InvocationId& id, bool cancel,
                                                 const kivo::ui::EventContext& context) override;
  std::optional<SessionId> session_for(const kivo::Uuid& profile, std::optional<SessionId> session) const;
  // Background operations automation started and has not heard the end of.
  const std::vector<PendingOperation>& pending_operations() const { return pending_operations_; }

  // --- state read by screens, input and tests -------------------------------------------
  const std::vector<doc::ConnectionProfile>& profiles() const { return profiles_; }
  const std::vector<DiscoveredDevice>& devices() const { return devices_; }
  const std::optional<Uuid>& selected() const { return selected_; }
  const Screen& screen() const { return screen_; }
  const doc::ConnectionForm& form() const { return form_; }
  const ProblemVisibility& problem_visibility() const { return problem_visibility_; }
  std::optional<int> focused_field() const { return focused_field_; }
  const std::string& field_text(int field) const;
  const std::string& search_text() const { return search_; }
  double list_scroll() const { return list_scroll_; }
  bool narrow() const { return narrow_; }
  bool reduced_motion() const { return reduced_motion_; }
  const kivo::ui::widget::nav_split::FlapState& flap() const { return flap_; }
  bool flap_target_open() const { return flap_.target_open(narrow_); }
  bool scale_to_fit() const { return scale_to_fit_; }
  bool fullscreen() const { return fullscreen_; }
  // The shown session's remote picture, if it has one.
  const std::optional<kivo::ui::Picture>& picture() const;
  bool document_synced() const { return document_synced_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const kivo::ui::widget::text_input::TextInput& input(int field) const { return inputs_.at(field); }
  const std::vector<HitRegion>& hit_regions() const { return hit_regions_; }
  const kivo::ui::widget::tooltip::TooltipHost& tooltips() const { return tooltips_; }
  kivo::ui::Point pointer() const { return pointer_; }
  // The largest list scroll offset the last paint allowed.
  double max_list_scroll() const { return list_.max_scroll; }
  // Whether a confirmation sheet is open (input then reaches only the sheet).
  bool confirmation_pending() const { return pending_confirmation_.has_value(); }
  // The question the shown session's login waits on, when the sheet shows it.
  const session::LoginQuestion* credential_sheet() const { return credential_sheet_ ? &*credential_sheet_ : nullptr; }
  // The OpenSSH Host entries the empty list offers to import; none before they were read.
  const std::optional<std::vector<ssh::ImportedProfile>>& openssh_hosts() const { return openssh_hosts_; }
  // Whether any sheet is open: nothing then reaches a remote session or the screens below.
  bool sheet_open() const { return pending_confirmation_.has_value() || credential_sheet() != nullptr; }
  bool help_shown() const { return help_shown_; }
  // Whether the desktop has a Secret Service; unknown until the first look.
  std::optional<bool> secrets_available() const { return sessions_.broker().secrets_available(); }
  const std::optional<PendingConfirmation>& pending_confirmation() const { return pending_confirmation_; }

  // The content area of the window: the bounds less the navigation strip; `settled`: as it will
  // be once the rail stopped moving.
  kivo::ui::Rect content_area(bool settled = false) const;
  // Where the live view is drawn: the content area less the tabs and the header (none in full
  // screen).
  kivo::ui::Rect session_surface(bool settled = false) const;
  // Where the remote picture is drawn in it: scaled to fit or 1:1 (squeezed where the surface
  // is smaller), centred. None before the first picture.
  std::optional<kivo::ui::Rect> picture_rect() const;

  // The visible list for the current search (filtered and ordered). Valid until the
  // profiles or the search change.
  const std::vector<const doc::ConnectionProfile*>& visible_profiles() const;
  const doc::ConnectionProfile* find_profile(const Uuid& id) const;

  // --- sessions --------------------------------------------------------------------------
  const session::SessionSet& sessions() const { return sessions_; }
  // The session the session screen shows; none on the other screens.
  std::optional<SessionId> shown_session() const;
  // The session the tab keys and the list return to: the shown one, else the one shown last.
  std::optional<SessionId> current_session() const;
  // A session's status (see SessionSet::status).
  session::SessionStatus status(SessionId id) const { return sessions_.status(id); }
  // The current session's status; none without a session.
  std::optional<session::SessionStatus> current_status() const {
    const auto current = current_session();
    return current ? std::optional(status(*current)) : std::nullopt;
  }
  // The saved profile a session was opened for, as it is saved now (none once deleted).
  const doc::ConnectionProfile* profile_of(SessionId id) const;
  // "Open in 2 tabs" of a profile with live sessions, which the list shows in place of when it
  // was last used; none without.
  std::optional<std::string> open_tabs_text(const Uuid& profile) const;
  // The host-key problem a session's SSH handshake recorded, while the session's profile still
  // names the address it dialled.
  std::optional<ssh::HostKeyCheck> host_key_observation(SessionId id) const;
  // Opens a session of a saved profile in a new tab and shows it: at the end, or beside the
  // current one (another session of its profile). The session's id, or none when nothing was
  // opened (the notice says why).
  std::optional<SessionId> open_session(const Uuid& profile, bool beside_current = false);
  // Starts a session that ended or failed again, for its profile as it is saved now, and shows it.
  void restart_session(SessionId id);
  // Ends a session and removes its tab; the tab beside it is shown instead (or the list).
  void close_session(SessionId id);
  // Shows a fixed status as a session of `id` without any worker (visual review), with a remote
  // picture for the kinds that show one.
  void show_preview(const Uuid& id, session::SessionStatus status, session::FixedContent content = {});

  // --- operations other parts of the application use ---------------------------------
  void focus_field(int field);
  // A direct edit of one text field (typing, a set-value action): the state text
  // becomes `text` (the port field keeps only the digits 0–9) and its input shows it.
  void set_field_text(int field, std::string text);
  void blur_field();
  // Selects the first visible profile for the current search, or nothing.
  void select_first_visible();
  // Opens the host-key trust sheet for a key no session observed (visual review).
  void open_trust_confirmation(const Uuid& id, ssh::HostKeyIdentity identity);
  // Records a pending flap override that the next layout pass applies (review states).
  void set_pending_flap_override(std::optional<bool> open) { pending_flap_override_ = open; }

 private:
  void apply(const msg::ShowList&);
  void apply(const msg::OpenNewForm&);
  void apply(const msg::OpenEditForm&);
  void apply(const msg::Select&);
  void apply(const msg::FocusField&);
  void apply(const msg::SetKind&);
  void apply(const msg::SetAuth&);
  void apply(const msg::CancelForm&);
  void apply(const msg::ToggleScale&);
  void apply(const msg::ToggleFullscreen&);
  void apply(const msg::PickDevice&);
  void apply(const msg::ToggleNavigation&);
  void apply(const msg::MoveSelection&);
  void apply(const msg::ScrollList&);
  void apply(const msg::ClearSearch&);
  void apply(const msg::ScrollTerminal&);
  void apply(const msg::ShowHelp& m) { help_shown_ = m.shown; }
  void apply(const msg::FocusNextField&);
  void apply(const msg::ListFromTop&);
  void apply(const msg::BlurField&) { blur_field(); }
  void apply(const msg::SaveForm&, kivo::doc::Document& document);
  void apply(const msg::Connect& m) { open_session(m.id); }
  // Confirmations (confirmations.cpp).
  void apply(const msg::RequestConnect& m);
  void apply(const msg::RequestDelete& m);
  void apply(const msg::RequestTrustHostKey& m);
  void apply(const msg::RequestForgetHostKey& m);
  void apply(const msg::ConfirmPending&, kivo::doc::Document& document);
  void apply(const msg::CancelPending&);
  void apply(const msg::Disconnect&);
  // Tabs (session.cpp).
  void apply(const msg::RequestNewSession& m);
  void apply(const msg::RequestRetry& m);
  void apply(const msg::ShowSession& m);
  void apply(const msg::CloseSession& m);
  void apply(const msg::StepSession& m);
  void apply(const msg::MoveSession& m);
  void apply(const msg::GoToSession& m);
  // Shows a session's tab (the session screen).
  void show_session(SessionId id);
  // The profile was just started: its last use is now (on this device only).
  void note_use(const doc::ConnectionProfile& profile);
  void apply(const msg::ToggleFavorite&, kivo::doc::Document& document);
  // The credentials sheet (credentials.cpp).
  void apply(const msg::SubmitCredentials&);
  void apply(const msg::CancelCredentials&);
  void apply(const msg::ToggleRemember&);
  void apply(const msg::FocusCredential&);
  void apply(const msg::ImportOpenSshHosts&, kivo::doc::Document& document);
  void apply(const msg::CopyDeviceId&);
  kivo::actions::Resource session_resource(SessionId session, const doc::ConnectionProfile& target) const;
  // The credentials sheet follows the shown session's login question (credentials.cpp).
  void sync_credential_sheet();
  bool on_credential_key(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context);
  void paint_credential_sheet(kivo::ui::PaintContext& context);
  void paint_help(kivo::ui::PaintContext& context);
  void add_help_access(kivo::ui::a11y::AccessNode& root) const;
  void add_credential_access(kivo::ui::a11y::AccessNode& root) const;
  bool credential_semantic_action(std::string_view id, const kivo::ui::a11y::SemanticAction& action,
                                  const kivo::ui::EventContext& context);

  // Keeps the selection when its profile is still listed; otherwise selects the first
  // visible profile, or nothing.
  void repair_selection();

  std::string& field_text_mut(int field);
  // Every change of `profiles_` goes through here, so cached views of it are renewed.
  std::vector<doc::ConnectionProfile>& profiles_mut() {
    ++profiles_version_;
    return profiles_;
  }

  // Input (input.cpp).
  bool on_pointer_moved(const kivo::ui::PointerMoved& moved, const kivo::ui::EventContext& context);
  bool on_wheel(const kivo::ui::Wheel& wheel, const kivo::ui::EventContext& context);
  bool on_button(const kivo::ui::PointerButtonEvent& button, const kivo::ui::EventContext& context);
  bool on_key(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context);
  bool on_named_key(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context);
  // A semantic action on a saved connection's element (its row or one of its buttons).
  bool connection_action(const element::ConnectionElement& target, kivo::ui::a11y::SemanticActionKind kind,
                         const kivo::ui::EventContext& context);
  // Passes a key or press to the focused field's input and copies its text back.
  bool to_focused_input(const kivo::ui::Event& event);
  void send(const AppMessage& message, const kivo::ui::EventContext& context);
  const HitRegion* region_at(kivo::ui::Point position) const;
  std::optional<std::string> tooltip_for(const std::optional<AppMessage>& message) const;
  void scroll_into_view(const Uuid& id);

  // Takes what every session's workers left and marks a connected profile online (session.cpp).
  void refresh_sessions();
  // The shown session's surface, when no sheet covers it; and that surface when it is connected.
  session::RemoteSurface* shown_surface();
  session::RemoteSurface* connected_surface();
  // Shows what an input event that was taken but not delivered leaves behind.
  void report_input(const session::InputResult& result);
  // Sends a key to the shown session; whether it was taken.
  bool send_key_to_session(const kivo::ui::KeyEvent& key);
  // Whether keys go to a connected terminal or remote desktop first (it is shown, no sheet).
  bool remote_takes_keys() const;
  // The tab keys (Control+PageUp/PageDown, with Shift to move, Control+Shift+T and W, Alt+1…9);
  // whether the key was one of them.
  bool session_shortcut(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context);
  // The terminal's grid follows the surface; the server is told of each change.
  void fit_terminal();
  // Queues bytes for the shell (a paste, pointer reports).
  void send_to_terminal(std::string bytes);
  // Copy, paste and paging through the history; whether the key was one of them.
  bool terminal_shortcut(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context);
  // Pointer and wheel over the terminal; whether the event was taken.
  bool terminal_button(const kivo::ui::PointerButtonEvent& event, const kivo::ui::EventContext& context);
  bool terminal_motion(const kivo::ui::PointerMoved& moved);
  bool terminal_wheel(const kivo::ui::Wheel& wheel, const kivo::ui::EventContext& context);
  // The shown session's terminal when it is connected and no sheet is open.
  vt::TerminalScreen* shown_connected_terminal();

  void paint_picture(kivo::ui::PaintContext& context, kivo::ui::Rect surface);

  // The layout pass before each paint: the rail's motion, the list's geometry (and its scroll
  // kept inside it), the terminal's grid fitted to the surface it settles at. Paint only draws
  // what it decided.
  void layout(kivo::ui::Clock::time_point now);
  // Where the list screen puts its search field and its rows in `area`.
  struct ListFrame {
    kivo::ui::Rect search;
    kivo::ui::Rect list;
    double title_height = 0;
    bool short_header = false;
  };
  ListFrame list_frame(kivo::ui::Rect area) const;
  void layout_list(kivo::ui::Rect area);

  // Painting (screens/*.cpp).
  void add_region(kivo::ui::Rect rect, std::optional<AppMessage> message, std::string tooltip = {});
  // Records where the element with this access id was drawn.
  void mark(std::string_view id, kivo::ui::Rect rect) { element_bounds_.insert_or_assign(std::string(id), rect); }
  bool hovered(kivo::ui::Rect rect) const { return rect.contains(pointer_); }
  void paint_list(kivo::ui::PaintContext& context, kivo::ui::Rect area);
  void paint_rail(kivo::ui::PaintContext& context);
  void paint_field(kivo::ui::PaintContext& context, int field, kivo::ui::Rect rect);
  kivo::ui::a11y::AccessNode list_access() const;
  // The form (screens/form_screen.cpp), the session screen and terminal
  // (screens/session_screen.cpp), the sheet and the notice (screens/overlays.cpp).
  void paint_form(kivo::ui::PaintContext& context, kivo::ui::Rect area);
  void paint_session(kivo::ui::PaintContext& context, kivo::ui::Rect area);
  // The tab strip: one tab per live session (screens/session_screen.cpp).
  void paint_tabs(kivo::ui::PaintContext& context, kivo::ui::Rect strip);
  kivo::ui::a11y::AccessNode tabs_access() const;
  void paint_overlays(kivo::ui::PaintContext& context);
  kivo::ui::a11y::AccessNode form_access() const;
  kivo::ui::a11y::AccessNode session_access() const;
  void add_overlay_access(kivo::ui::a11y::AccessNode& root) const;
  kivo::ui::a11y::AccessNode navigation_access() const;
  void refill_inputs();
  void close_narrow_navigation();
  void advance_flap(kivo::ui::Clock::time_point now);
  void refresh_inputs();

  // Profiles and list.
  std::vector<doc::ConnectionProfile> profiles_;
  std::uint64_t profiles_version_ = 0;
  struct VisibleCache {
    std::uint64_t version = ~0ull;
    std::string search;
    std::vector<const doc::ConnectionProfile*> list;
  };
  mutable VisibleCache visible_cache_;
  std::vector<DiscoveredDevice> devices_;
  DeviceIdSource device_id_source_;
  std::optional<std::expected<std::string, std::string>> own_device_id_;
  bool device_id_copied_ = false;  // the Copy button says so until the form changes kind or closes
  std::string search_;
  std::optional<Uuid> selected_;
  double list_scroll_ = 0;
  bool document_synced_ = false;

  // Form.
  doc::ConnectionForm form_ = doc::ConnectionForm::new_form();
  std::array<kivo::ui::widget::text_input::TextInput, kFieldCount> inputs_;
  std::optional<int> focused_field_;
  ProblemVisibility problem_visibility_;

  Screen screen_ = screen::List{};

  // Sessions.
  // Stream numbers and the requests queue of device streams, shared with their sessions.
  device::DeviceRequests device_requests_;
  session::SessionSet sessions_;
  // The session shown last, which the list's tab keys return to.
  std::optional<SessionId> last_session_;
  // Each session's status as the UI last took it: a change the worker reports (it wakes the
  // loop) asks for a repaint.
  std::map<SessionId, session::SessionStatus> seen_status_;
  bool scale_to_fit_ = true;
  bool fullscreen_ = false;
  // The terminal's pointer state: a selection being dragged, or a press reported to the program.
  enum class TerminalDrag { None, Selecting, Reporting };
  TerminalDrag terminal_drag_ = TerminalDrag::None;
  std::optional<std::pair<std::size_t, std::size_t>> last_reported_cell_;
  kivo::ui::Clock::time_point last_click_{};
  kivo::ui::Point last_click_at_;
  int click_count_ = 0;
  // The keyboard help is shown over the screen.
  bool help_shown_ = false;
  // The Escape press that left full screen; its release is not sent anywhere.
  bool escape_left_fullscreen_ = false;

  // The Host entries of the user's OpenSSH configuration, offered while the list is empty (read
  // once, when the list is first seen empty).
  std::optional<std::vector<ssh::ImportedProfile>> openssh_hosts_;

  // The credentials sheet: the login question it shows and what the user typed.
  std::optional<session::LoginQuestion> credential_sheet_;
  bool remember_credentials_ = false;
  std::vector<kivo::ui::widget::text_input::TextInput> credential_inputs_;
  std::size_t credential_focus_ = 0;

  // Overlays and automation.
  std::optional<PendingConfirmation> pending_confirmation_;
  std::vector<PendingOperation> pending_operations_;
  std::optional<std::string> notice_;
  kivo::ui::widget::tooltip::TooltipHost tooltips_;

  // Layout and chrome.
  kivo::ui::Rect bounds_;
  bool narrow_ = false;
  kivo::ui::widget::nav_split::FlapState flap_;
  std::optional<bool> pending_flap_override_;
  bool reduced_motion_ = false;
  bool needs_repaint_ = true;
  kivo::ui::Clock::time_point last_paint_;
  kivo::ui::Point pointer_;
  std::vector<HitRegion> hit_regions_;
  std::map<std::string, kivo::ui::Rect, std::less<>> element_bounds_;

  // What the list screen measured at its last paint, for keyboard scrolling and the
  // wheel clamp.
  struct ListGeometry {
    double top = 0;
    double viewport = 0;
    double row_height = 72;
    double max_scroll = 0;
    bool stacked = false;
  } list_;
  // Row metrics, measured again whenever the text scale changes.
  struct RowMetrics {
    unsigned generation = ~0u;
    double name_line = 0;
    double sub_line = 0;
    double button_height = 0;
    double connect_width = 0;
    double edit_width = 0;
    double row_height = 0;
    double stacked_row_height = 0;
  } metrics_;
  void measure_rows();
};

}  // namespace remote::app
