// The application's side of its live sessions: opening one in a tab, the tabs themselves, what
// each turn takes from every session, and the shown session's keys and pointer.

#include <algorithm>

#include "app/presentation.h"
#include "app/remote_app.h"
#include "doc/availability.h"
#include "kivo/base/text.h"

namespace remote::app {

// Counts the profile's open sessions and gives nothing when there are none, so callers can show no
// label at all; for example 1 gives "Open in 1 tab" and 3 gives "Open in 3 tabs".
std::optional<std::string> RemoteApp::open_tabs_text(const Uuid& profile) const {
  const std::size_t open = sessions_.sessions_of(profile).size();
  if (open == 0) return std::nullopt;
  return "Open in " + std::to_string(open) + (open == 1 ? " tab" : " tabs");
}

// Only a Session screen whose id still names a live session counts, so a screen left pointing at a
// closed session yields nothing and callers may dereference find() on the result.
std::optional<SessionId> RemoteApp::shown_session() const {
  const auto* shown = std::get_if<screen::Session>(&screen_);
  if (shown == nullptr || sessions_.find(shown->id) == nullptr) return std::nullopt;
  return shown->id;
}

// Falls back in order: the shown session, then the last one shown if it is still open, then the
// first tab. It gives nothing only when no session exists; open_session uses it as the neighbour
// for a new tab, and StepSession starts from it.
std::optional<SessionId> RemoteApp::current_session() const {
  if (const auto shown = shown_session()) return shown;
  if (last_session_ && sessions_.find(*last_session_) != nullptr) return last_session_;
  if (!sessions_.empty()) return sessions_.sessions().front().id;
  return std::nullopt;
}

// Null when the session is gone or its profile id no longer finds a profile.
const doc::ConnectionProfile* RemoteApp::profile_of(SessionId id) const {
  const auto* session = sessions_.find(id);
  return session != nullptr ? find_profile(session->profile) : nullptr;
}

std::optional<ssh::HostKeyCheck> RemoteApp::host_key_observation(SessionId id) const {
  // The key was seen at the address the session dialled. Once the profile points elsewhere,
  // trusting or forgetting "this" key would pin or unpin it for a host that never showed it.
  const auto* profile = profile_of(id);
  // find() on the next line cannot be null here, because profile_of already found the session.
  if (profile == nullptr || !sessions_.at_address(id, *profile)) return std::nullopt;
  return sessions_.find(id)->surface->host_key_observation();
}

// Returns a reference, so when no session is shown it refers to a function-local static empty
// optional rather than to a temporary.
const std::optional<kivo::ui::Picture>& RemoteApp::picture() const {
  static const std::optional<kivo::ui::Picture> kNone;
  const auto shown = shown_session();
  return shown ? sessions_.find(*shown)->surface->picture() : kNone;
}

// An unknown profile does nothing and asks for no repaint. The repaint is requested before opening
// so that a failure's notice is drawn too. With beside_current the new tab is placed next to
// current_session(), otherwise no neighbour is passed.
std::optional<SessionId> RemoteApp::open_session(const Uuid& id, bool beside_current) {
  const auto* profile = find_profile(id);
  if (profile == nullptr) return std::nullopt;
  needs_repaint_ = true;
  auto opened = sessions_.open(*profile, beside_current ? current_session() : std::nullopt);
  if (!opened) {
    notice_ = opened.error();
    return std::nullopt;
  }
  // Use is noted before showing; show_session then clears any older notice.
  note_use(*profile);
  show_session(*opened);
  return *opened;
}

// Nothing happens when the session or its profile is gone. Otherwise the session restarts with the
// profile as it stands now, counts as use and is brought to the front.
void RemoteApp::restart_session(SessionId id) {
  const auto* profile = profile_of(id);
  if (profile == nullptr) return;
  sessions_.restart(id, *profile);
  note_use(*profile);
  show_session(id);
}

void RemoteApp::note_use(const doc::ConnectionProfile& profile) {
  // Only a start that may reach the remote counts as use.
  if (doc::availability(profile) != doc::TransportAvailability::Ready) return;
  const Uuid id = profile.id;
  for (auto& p : profiles_mut()) {
    // Every profile entry with this id is marked, not just the first one.
    if (p.id == id) p.last_used = "just now";
  }
}

// An unknown id is ignored. Showing the session that is already shown keeps its drag and
// fullscreen state. In every other case focus and the notice are cleared, the session becomes
// last_session_, its activity and bell flags are reset, and the credential sheet is synced to the
// new screen.
void RemoteApp::show_session(SessionId id) {
  if (sessions_.find(id) == nullptr) return;
  if (const auto shown = shown_session(); shown != id) {
    // The pointer's state belongs to the session it was pressed in.
    terminal_drag_ = TerminalDrag::None;
    fullscreen_ = false;
  }
  blur_field();
  notice_.reset();
  screen_ = screen::Session{id};
  last_session_ = id;
  sessions_.find(id)->activity = false;
  sessions_.find(id)->bell = false;
  sync_credential_sheet();
  needs_repaint_ = true;
}

void RemoteApp::close_session(SessionId id) {
  // The index is taken before closing, so the replacement tab can be picked by position.
  const auto index = sessions_.index_of(id);
  if (!index) return;
  const bool shown = shown_session() == id;
  sessions_.close(id);
  // The stored status goes with the session, so refresh_sessions keeps no entry for a closed id.
  seen_status_.erase(id);
  if (last_session_ == id) last_session_.reset();
  needs_repaint_ = true;
  // Closing a tab in the background leaves the screen as it is.
  if (!shown) return;
  fullscreen_ = false;
  // Example: closing index 2 of three tabs leaves two, and min(2, 1) = 1 shows the tab before it.
  // Closing index 0 shows the tab that moved into index 0.
  const auto& left = sessions_.sessions();
  if (left.empty()) {
    screen_ = screen::List{};
    sync_credential_sheet();
    return;
  }
  // The tab that took its place, or the one before it at the end.
  show_session(left[std::min(*index, left.size() - 1)].id);
}

// Shows a session built from fixed content for the profile's kind instead of a connection, and
// brings it to the front at once. An unknown profile does nothing.
void RemoteApp::show_preview(const Uuid& id, session::SessionStatus status, session::FixedContent content) {
  const auto* profile = find_profile(id);
  if (profile == nullptr) return;
  const SessionId session =
      sessions_.show_fixed(*profile, session::fixed_surface(profile->kind, std::move(status), std::move(content)));
  show_session(session);
}

// --- tabs -----------------------------------------------------------------------------------------

void RemoteApp::apply(const msg::ShowSession& m) { show_session(m.session); }

// A connected session is not closed here. Its profile id, target snapshot and session id are
// stored as a pending confirmation and focus leaves the field. A session that is not connected, or
// has no profile, closes at once.
void RemoteApp::apply(const msg::CloseSession& m) {
  const auto* session = sessions_.find(m.session);
  if (session == nullptr) return;
  const auto* profile = profile_of(m.session);
  // Closing a connected session ends what runs in it: asked first.
  if (profile != nullptr && sessions_.connected(m.session)) {
    pending_confirmation_ = ConfirmClose{profile->id, target_snapshot(*profile), m.session};
    blur_field();
    return;
  }
  close_session(m.session);
}

void RemoteApp::apply(const msg::Disconnect&) {
  // Goes through CloseSession, so a connected session still asks first.
  if (const auto shown = shown_session()) apply(msg::CloseSession{*shown});
}

// Example: with four tabs and index 0 shown, delta -1 gives ((0 - 1) % 4 + 4) % 4 = 3, the last
// tab. The extra + count keeps C++'s negative remainder in range. index_of can be dereferenced
// because current_session only returns live ids.
void RemoteApp::apply(const msg::StepSession& m) {
  const auto& all = sessions_.sessions();
  const auto current = current_session();
  if (all.empty() || !current) return;
  const auto count = static_cast<std::ptrdiff_t>(all.size());
  // The list steps into the current tab first; the tabs go round.
  const auto from = static_cast<std::ptrdiff_t>(*sessions_.index_of(*current));
  const std::ptrdiff_t to = shown_session() ? ((from + m.delta) % count + count) % count : from;
  show_session(all[static_cast<std::size_t>(to)].id);
}

void RemoteApp::apply(const msg::MoveSession& m) {
  // Only the shown tab is reordered; from the list screen this does nothing.
  if (const auto shown = shown_session()) sessions_.move(*shown, m.delta);
}

void RemoteApp::apply(const msg::GoToSession& m) {
  // An index past the last tab does nothing.
  if (m.index < sessions_.size()) show_session(sessions_.sessions()[m.index].id);
}

// --- each turn ----------------------------------------------------------------------------------

void RemoteApp::refresh_sessions() {
  const auto shown = shown_session();
  // changed collects every reason for a repaint this turn, starting with what refresh reports, so
  // a quiet turn asks for none.
  bool changed = sessions_.refresh(shown, [this](const Uuid& id) { return find_profile(id); });
  for (auto& session : sessions_.sessions()) {
    const auto status = sessions_.status(session.id);
    // A status not seen before (the worker woke us for it).
    auto seen = seen_status_.find(session.id);
    // A new or different status is recorded and counts as a change.
    if (seen == seen_status_.end() || seen->second != status) {
      seen_status_.insert_or_assign(session.id, status);
      changed = true;
    }
    if (!session::is_connected(status)) continue;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
      // A connected session marks its profile Online. Profiles already Online are skipped, so a
      // steady connection reports no change turn after turn.
      if (profiles_[i].id != session.profile || profiles_[i].presence == doc::Presence::Online) continue;
      profiles_mut()[i].presence = doc::Presence::Online;
      changed = true;
    }
  }
  // Synced every turn, whether or not anything changed.
  sync_credential_sheet();
  if (changed) needs_repaint_ = true;
}

std::vector<kivo::p2p::DeviceStreamRequest> RemoteApp::take_device_stream_requests() { return device_requests_.take(); }

void RemoteApp::deliver_device_stream_event(const kivo::p2p::DeviceStreamEvent& event) {
  for (const auto& session : sessions_.sessions()) {
    // The first surface that accepts the event ends the search. An event that no surface takes is
    // dropped and asks for no repaint.
    if (session.surface->deliver(event)) {
      needs_repaint_ = true;
      return;
    }
  }
}

// --- input to the shown session ---------------------------------------------------------------

session::RemoteSurface* RemoteApp::shown_surface() {
  const auto shown = shown_session();
  // Gives nothing while a sheet is open, so input never reaches the session behind it.
  if (!shown || sheet_open()) return nullptr;
  return sessions_.find(*shown)->surface.get();
}

session::RemoteSurface* RemoteApp::connected_surface() {
  auto* surface = shown_surface();
  // Adds to shown_surface the need for the surface to take input.
  return surface != nullptr && surface->takes_input() ? surface : nullptr;
}

void RemoteApp::report_input(const session::InputResult& result) {
  // Success leaves any notice in place; an error becomes the notice.
  if (result) return;
  notice_ = result.error();
  needs_repaint_ = true;
}

bool RemoteApp::remote_takes_keys() const {
  const auto shown = shown_session();
  if (!shown || sheet_open()) return false;
  const auto& session = *sessions_.find(*shown);
  // Only SSH and VNC sessions claim keys, and only when they take input and no sheet is open.
  return session.surface->takes_input() &&
         (session.kind == doc::ConnectionKind::Ssh || session.kind == doc::ConnectionKind::Vnc);
}

bool RemoteApp::send_key_to_session(const kivo::ui::KeyEvent& key) {
  auto* surface = connected_surface();
  if (surface == nullptr) return false;
  const auto sent = surface->key(key, fullscreen_);
  report_input(sent);
  // An error counts as handled, so the key is not used again elsewhere. A false value means the
  // surface did not use the key, so the caller may.
  if (!sent || *sent) needs_repaint_ = true;
  return !sent || *sent;
}

bool RemoteApp::session_shortcut(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context) {
  if (!key.pressed || sessions_.empty()) return false;
  const auto& m = key.modifiers;
  const bool page_up = key.key.is_named("PageUp");
  const bool page_down = key.key.is_named("PageDown");
  // Ctrl+PageUp and Ctrl+PageDown step between tabs, and with Shift they move the shown tab
  // instead; PageUp means -1. Alt turns both off.
  if (m.control && !m.alt && (page_up || page_down)) {
    const int delta = page_up ? -1 : 1;
    if (m.shift) {
      send(msg::MoveSession{delta}, context);
    } else {
      send(msg::StepSession{delta}, context);
    }
    return true;
  }
  if (m.control && m.shift && !m.alt && key.key.is_character()) {
    // The letter is lowered so Shift's capital still matches. Without a shown session Ctrl+Shift+T
    // is not consumed.
    const std::string letter = kivo::text::to_lower(key.key.value);
    const auto current = shown_session();
    if (letter == "t" && current) {
      send(msg::RequestNewSession{sessions_.find(*current)->profile}, context);
      return true;
    }
  }
  // Alt+1…9: the n-th tab (9: the last), as browsers and terminals count them.
  if (m.alt && !m.control && !m.super && key.code.size() == 6 && key.code.starts_with("Digit") && key.code[5] >= '1' &&
      key.code[5] <= '9') {
    // Digits 1 to 9 become n = 0 to 8, and n == 8 picks the last tab: with five tabs Alt+9 gives
    // index 4, while Alt+7 gives 6, which GoToSession ignores. The empty check at the top keeps
    // size() - 1 from wrapping.
    const std::size_t n = static_cast<std::size_t>(key.code[5] - '1');
    send(msg::GoToSession{n == 8 ? sessions_.size() - 1 : n}, context);
    return true;
  }
  return false;
}

std::optional<kivo::ui::Rect> RemoteApp::picture_rect() const {
  const auto& shown = picture();
  if (!shown) return std::nullopt;
  // The picture's place inside the session surface, from its pixel size and whether it is scaled
  // to fit.
  return picture_placement(session_surface(), shown->width(), shown->height(), scale_to_fit_);
}

}  // namespace remote::app
