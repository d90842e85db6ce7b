#pragma once
// A background operation started by automation and not yet answered by a poll. Several may run
// at once, each following its own session.

#include <cstdint>
#include <variant>

#include "kivo/ui/application.h"
#include "session/session_id.h"
#include "ssh/ssh_session.h"

namespace remote::app {

struct ConnectPending {
  kivo::ui::InvocationId invocation;
  session::SessionId session = 0;
  std::uint64_t generation = 0;  // the session's start it follows
};
struct SendTextPending {
  ssh::AckReceiver ack;
  kivo::ui::InvocationId invocation;
  session::SessionId session = 0;
  std::uint64_t generation = 0;
};
using PendingOperation = std::variant<ConnectPending, SendTextPending>;

}  // namespace remote::app
