#pragma once
// Every live session of the application, in tab order: each with its own id (never reused while
// the program runs), the saved profile it was opened for, the address it dialled and its
// surface. The one place that says what a session's status is, whether it is connected, and
// which of a profile's sessions a request means. Any number of sessions of any kinds may be open
// at once, up to kMaxSessions; ending one touches no other.
//
// Threads: UI thread only; the sessions' workers sit behind their surfaces.
//
// Threads of one live session, by kind:
//   SSH     "remote-ssh"        the connection and the shell (libssh), until the surface is dropped
//   VNC     "remote-vnc"        the RFB connection, decoding updates into the framebuffer
//   device  "remote-kivo-dec"   H.264 decoding; the network side is the framework's service
//   any     keyring threads     (kivo::secrets) while the login broker asks the desktop's keyring

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doc/profile.h"
#include "kivo/base/uuid.h"
#include "session/login_broker.h"
#include "session/remote_surface.h"

namespace remote::session {

struct LiveSession {
  SessionId id = 0;
  kivo::Uuid profile;
  doc::ConnectionKind kind = doc::ConnectionKind::Ssh;
  // The address the session dialled (a later edit of the profile does not move it).
  std::string host;
  std::uint16_t port = 0;
  // Counts the starts of this session (a retry or a trusted key starts it again): an answer
  // that was meant for an earlier start is recognised as stale. The login broker's own restarts
  // (with a password it obtained) go on with the same start.
  std::uint64_t generation = 0;
  std::unique_ptr<RemoteSurface> surface;
  // What the session showed while it was not the shown tab: new output, a bell.
  bool activity = false;
  bool bell = false;
  std::uint64_t bells_seen = 0;
};

class SessionSet {
 public:
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr std::string_view kTooMany = "64 sessions are open; close one to open another";

  explicit SessionSet(LaunchContext context) : broker_(std::move(context)) {}

  // Opens a session for `profile` at the end of the tab order (or right after `after`).
  std::expected<SessionId, std::string> open(const doc::ConnectionProfile& profile,
                                             std::optional<SessionId> after = std::nullopt);
  // Starts a session again for the profile as it is saved now (a retry, a trusted key).
  void restart(SessionId id, const doc::ConnectionProfile& profile);
  // Shows a fixed surface (visual review) as a session of `profile`.
  SessionId show_fixed(const doc::ConnectionProfile& profile, std::unique_ptr<RemoteSurface> surface);
  // Ends the session at the remote side and removes it.
  void close(SessionId id);

  const std::vector<LiveSession>& sessions() const { return sessions_; }
  bool empty() const { return sessions_.empty(); }
  std::size_t size() const { return sessions_.size(); }
  LiveSession* find(SessionId id);
  const LiveSession* find(SessionId id) const;
  // Where the session stands in the tab order.
  std::optional<std::size_t> index_of(SessionId id) const;
  // A profile's sessions, in tab order.
  std::vector<SessionId> sessions_of(const kivo::Uuid& profile) const;
  // Moves a session `delta` places along the tab order (clamped at the ends).
  void move(SessionId id, int delta);

  // The session's status (see LoginBroker::status); Failed for an unknown id.
  SessionStatus status(SessionId id) const;
  bool connected(SessionId id) const { return is_connected(status(id)); }
  // Whether the session dialled the address `profile` still names: what it observed (a host
  // key) still speaks for the profile.
  bool at_address(SessionId id, const doc::ConnectionProfile& profile) const;

  // Takes what every session's workers left (output always, pictures of the shown one) and what
  // their logins ask. Whether anything the window shows changed. `profile_of` finds a profile
  // as it is saved now.
  bool refresh(std::optional<SessionId> shown, const std::function<const doc::ConnectionProfile*(const kivo::Uuid&)>& profile_of);
  // Input is still going out in pieces somewhere: the loop should turn again soon.
  bool sending() const;

  // The user's answers to the question the session's login waits on (see LoginBroker::answer).
  std::expected<void, std::string> answer_login(SessionId id, std::vector<std::string> answers, bool remember,
                                                const doc::ConnectionProfile& profile);
  // The user declined it; whether the session should end (see LoginBroker::decline).
  bool decline_login(SessionId id);

  LoginBroker& broker() { return broker_; }
  const LoginBroker& broker() const { return broker_; }

 private:
  LoginBroker broker_;
  std::vector<LiveSession> sessions_;
  SessionId last_id_ = 0;
};

}  // namespace remote::session
