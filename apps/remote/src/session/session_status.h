#pragma once
// What a live session reports about itself, shared by every transport worker. A leaf: the
// transports include it, and it includes none of them.

#include <string>
#include <variant>

namespace remote::session {

struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
// The remote side closed a session that had been connected.
struct Ended {
  friend bool operator==(const Ended&, const Ended&) = default;
};
// No attempt was made; the text says why.
struct Unavailable {
  std::string text;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// What kind of failure a Failed status is, so the screens decide what to offer by it (trust a
// key, edit the profile, retry) and never by reading the text.
enum class FailureKind {
  Other,
  // The server was not reached: no route, refused, timed out, a name that does not resolve.
  Unreachable,
  // The SSH server showed a key this device has not trusted yet.
  HostKeyUnknown,
  // The SSH server showed another key than the one pinned for it.
  HostKeyChanged,
  // The server refused the credentials (or the user declined to give them).
  Authentication,
  // The other device, its user or the relay ended a device stream.
  StreamEnded,
};

// The attempt or the running session failed; the text is the real error.
struct Failed {
  std::string text;
  FailureKind kind = FailureKind::Other;
  friend bool operator==(const Failed&, const Failed&) = default;
};

using SessionStatus = std::variant<Connecting, Connected, Ended, Unavailable, Failed>;

inline bool is_connected(const SessionStatus& status) { return std::holds_alternative<Connected>(status); }
// The session is over: it ended, failed or was never possible.
inline bool is_finished(const SessionStatus& status) {
  return !std::holds_alternative<Connecting>(status) && !std::holds_alternative<Connected>(status);
}
inline FailureKind failure_kind(const SessionStatus& status) {
  const auto* failed = std::get_if<Failed>(&status);
  return failed != nullptr ? failed->kind : FailureKind::Other;
}

}  // namespace remote::session
