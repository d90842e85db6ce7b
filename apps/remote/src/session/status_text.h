#pragma once
// What a session's status reads as: the status card's texts for the window, and the outcome a
// background connect reports to automation.

#include <string>

#include "doc/profile.h"
#include "session/session_status.h"

namespace remote::session {

// The status card's texts (all statuses but Connected).
struct StatusPresentation {
  std::string title;
  std::string detail;
  std::string further;  // empty when there is no further line
};
StatusPresentation present(const SessionStatus& status, doc::ConnectionKind kind);

// A background connect's outcome from the current status (none: the session is gone).
struct ConnectOutcome {
  enum class Kind { Running, Succeeded, Failed } kind = Kind::Running;
  std::string code;
  std::string message;
};
ConnectOutcome connect_outcome(const SessionStatus* status);

}  // namespace remote::session
