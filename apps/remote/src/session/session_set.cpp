/*
 * Keeps every live session in one vector in tab order and passes each start, status, login answer
 * and poll to the single LoginBroker, so the broker's state for a session lives exactly as long as
 * that session's current start. open and restart get the first surface from the broker, and close
 * and restart call forget before the old surface goes. refresh drains each surface, marks new
 * output and bells on hidden tabs, then lets the broker poll and swaps in any surfaces it
 * restarted.
 */
#include "session/session_set.h"

#include <algorithm>
#include <map>

namespace remote::session {

// A full set is refused before an id is taken, so a refused open uses up no number. An unknown
// `after` appends at the end; with tabs [A,B,C] and `after` = B (index 1) the new session is
// inserted at index 2, giving [A,B,new,C].
std::expected<SessionId, std::string> SessionSet::open(const doc::ConnectionProfile& profile,
                                                       std::optional<SessionId> after) {
  if (sessions_.size() >= kMaxSessions) return std::unexpected(std::string(kTooMany));
  // Pre-incremented, so the first id is 1 and the default 0 never names a live session.
  const SessionId id = ++last_id_;
  LiveSession session{.id = id, .profile = profile.id, .kind = profile.kind, .host = profile.host, .port = profile.port};
  session.surface = broker_.start(id, profile);
  auto at = sessions_.end();
  if (after) {
    if (const auto index = index_of(*after)) at = sessions_.begin() + static_cast<std::ptrdiff_t>(*index + 1);
  }
  sessions_.insert(at, std::move(session));
  return id;
}

// An unknown id does nothing. The old surface is closed and the broker forgets the id before
// start, so nothing the broker held for the old start carries over. The bumped generation lets
// answers meant for the old start be recognised as stale.
void SessionSet::restart(SessionId id, const doc::ConnectionProfile& profile) {
  auto* session = find(id);
  if (session == nullptr) return;
  // The old transport goes first: its worker ends on its own once the handle is dropped.
  if (session->surface) session->surface->close();
  session->surface.reset();
  broker_.forget(id);
  session->kind = profile.kind;
  session->host = profile.host;
  session->port = profile.port;
  ++session->generation;
  session->activity = false;
  session->bell = false;
  session->bells_seen = 0;
  session->surface = broker_.start(id, profile);
}

// Gets an id from the same counter but bypasses the broker and the kMaxSessions check, and always
// goes at the end of the tab order.
SessionId SessionSet::show_fixed(const doc::ConnectionProfile& profile, std::unique_ptr<RemoteSurface> surface) {
  const SessionId id = ++last_id_;
  sessions_.push_back(
      {.id = id, .profile = profile.id, .kind = profile.kind, .host = profile.host, .port = profile.port,
       .surface = std::move(surface)});
  return id;
}

void SessionSet::close(SessionId id) {
  const auto index = index_of(id);
  if (!index) return;
  auto& session = sessions_[*index];
  if (session.surface) session.surface->close();
  broker_.forget(id);
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(*index));
}

LiveSession* SessionSet::find(SessionId id) {
  const auto index = index_of(id);
  return index ? &sessions_[*index] : nullptr;
}

const LiveSession* SessionSet::find(SessionId id) const {
  const auto index = index_of(id);
  return index ? &sessions_[*index] : nullptr;
}

std::optional<std::size_t> SessionSet::index_of(SessionId id) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i].id == id) return i;
  }
  return std::nullopt;
}

std::vector<SessionId> SessionSet::sessions_of(const kivo::Uuid& profile) const {
  std::vector<SessionId> ids;
  for (const auto& session : sessions_) {
    if (session.profile == profile) ids.push_back(session.id);
  }
  return ids;
}

// With tabs [A,B,C,D], moving A by +2 gives to = 2 and rotate(begin, begin+1, begin+3), yielding
// [B,C,A,D]. Moving D by -5 clamps to 0 and rotate(begin, begin+3, begin+4) yields [D,A,B,C].
void SessionSet::move(SessionId id, int delta) {
  const auto index = index_of(id);
  if (!index || delta == 0) return;
  const auto last = static_cast<std::ptrdiff_t>(sessions_.size()) - 1;
  const auto to = std::clamp(static_cast<std::ptrdiff_t>(*index) + delta, std::ptrdiff_t{0}, last);
  auto from = sessions_.begin() + static_cast<std::ptrdiff_t>(*index);
  if (to > static_cast<std::ptrdiff_t>(*index)) {
    std::rotate(from, from + 1, sessions_.begin() + to + 1);
  } else {
    std::rotate(sessions_.begin() + to, from, from + 1);
  }
}

SessionStatus SessionSet::status(SessionId id) const {
  const auto* session = find(id);
  if (session == nullptr || !session->surface) return Failed{"that remote session is no longer active"};
  return broker_.status(id, *session->surface);
}

bool SessionSet::at_address(SessionId id, const doc::ConnectionProfile& profile) const {
  const auto* session = find(id);
  return session != nullptr && session->profile == profile.id && session->host == profile.host &&
         session->port == profile.port;
}

// Each surface is dereferenced without a check, so every session must hold a surface here. For a
// hidden tab, `changed` is set only when its activity or bell flag first turns on, so steady
// output there does not redraw the window.
bool SessionSet::refresh(std::optional<SessionId> shown,
                         const std::function<const doc::ConnectionProfile*(const kivo::Uuid&)>& profile_of) {
  bool changed = false;
  std::map<SessionId, RemoteSurface*> surfaces;
  for (auto& session : sessions_) {
    const bool visible = shown == session.id;
    const bool fresh = session.surface->refresh(visible);
    const auto* terminal = session.surface->terminal();
    const bool rang = terminal != nullptr && terminal->bells() != session.bells_seen;
    // bells_seen is updated on every turn, so each bell is reported once.
    if (terminal != nullptr) session.bells_seen = terminal->bells();
    if (visible) {
      changed = changed || fresh;
    } else if ((fresh && !session.activity) || (rang && !session.bell)) {
      // The tab strip shows it.
      session.activity = session.activity || fresh;
      session.bell = session.bell || rang;
      changed = true;
    }
    surfaces.emplace(session.id, session.surface.get());
  }
  // The broker asks by session id and the set maps that to the session's profile id. A session
  // that is no longer in the set gets null.
  auto replaced = broker_.poll(surfaces, [&](SessionId id) -> const doc::ConnectionProfile* {
    const auto* session = find(id);
    return session != nullptr ? profile_of(session->profile) : nullptr;
  });
  for (auto& replacement : replaced) {
    auto* session = find(replacement.session);
    // A replacement for a session that is no longer in the set is dropped.
    if (session == nullptr) continue;
    // The same start going on (with a password now): what follows it still does.
    session->surface = std::move(replacement.surface);
    changed = true;
  }
  return changed;
}

bool SessionSet::sending() const {
  return std::ranges::any_of(sessions_, [](const LiveSession& s) { return s.surface->sending(); });
}

std::expected<void, std::string> SessionSet::answer_login(SessionId id, std::vector<std::string> answers, bool remember,
                                                         const doc::ConnectionProfile& profile) {
  auto* session = find(id);
  if (session == nullptr) return std::unexpected(std::string("that remote session is no longer active"));
  auto answered = broker_.answer(id, *session->surface, std::move(answers), remember, profile);
  if (!answered) return std::unexpected(std::move(answered.error()));
  // An empty result means the answer went to the running login, and the current surface stays.
  if (*answered) session->surface = std::move(*answered);
  return {};
}

bool SessionSet::decline_login(SessionId id) {
  auto* session = find(id);
  // An unknown id is never told to end.
  return session != nullptr && broker_.decline(id, *session->surface);
}

}  // namespace remote::session
