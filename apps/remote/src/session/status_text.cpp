/*
 * Maps a session status to what the window and automation see. present picks the status card's
 * title, detail and further line, and the Connecting and Unavailable texts depend on the profile's
 * connection kind. connect_outcome turns the same status into a Running, Succeeded or Failed
 * outcome with a stable error code. Both dispatch on the status variant with kivo::Overloaded, so
 * every status alternative needs a branch in each visit or the call does not compile.
 */
#include "session/status_text.h"

#include "kivo/base/overloaded.h"

namespace remote::session {

StatusPresentation present(const SessionStatus& status, doc::ConnectionKind kind) {
  return std::visit(
      kivo::Overloaded{
          [&](const Connecting&) -> StatusPresentation {
            // A Kivo connection waits for the target to share a surface, so its Connecting card
            // speaks of consent rather than of negotiating a transport.
            if (kind == doc::ConnectionKind::Kivo) {
              return {"Waiting for consent…",
                      "Opening an authenticated route to the exact target, then waiting for it to share a workspace "
                      "surface…",
                      ""};
            }
            return {"Connecting…", "Negotiating the transport and authenticating…", ""};
          },
          [](const Connected&) -> StatusPresentation { return {"Connected", "", ""}; },
          [](const Ended&) -> StatusPresentation { return {"Session ended", "The remote closed the session.", ""}; },
          [&](const Unavailable& u) -> StatusPresentation {
            std::string further;
            // The further line points elsewhere. SSH and VNC point to Kivo device control or a
            // build with network and host-key trust access, RDP to editing the profile, and Kivo
            // only notes that nothing was tried. The switch has no default, so a kind not listed
            // here leaves the line empty.
            switch (kind) {
              case doc::ConnectionKind::Ssh:
              case doc::ConnectionKind::Vnc:
                further = "Use Kivo device control now, or install Remote with live network and host-key trust access.";
                break;
              case doc::ConnectionKind::Rdp:
                further = "Edit this saved profile to use SSH, VNC, or Kivo device control.";
                break;
              case doc::ConnectionKind::Kivo: further = "No connection was attempted."; break;
            }
            // The detail is the Unavailable status's own text.
            return {"Connection not available", u.text, further};
          },
          [](const Failed& f) -> StatusPresentation {
            // The detail is the failure's own text, shown as it is.
            return {"Connection failed", f.text, "This is the real error — nothing is simulated."};
          },
      },
      status);
}

ConnectOutcome connect_outcome(const SessionStatus* status) {
  using K = ConnectOutcome::Kind;
  // Shared by a missing session and an Ended one: both report a failure with the code
  // remote.connection_closed.
  const ConnectOutcome closed{K::Failed, "remote.connection_closed", "remote connection closed before it became ready"};
  // A null status means the session is gone.
  if (status == nullptr) return closed;
  return std::visit(kivo::Overloaded{
                        [](const Connecting&) { return ConnectOutcome{K::Running, "", ""}; },
                        [](const Connected&) { return ConnectOutcome{K::Succeeded, "", ""}; },
                        [&](const Ended&) { return closed; },
                        [](const Unavailable& u) { return ConnectOutcome{K::Failed, "remote.transport_unavailable", u.text}; },
                        [](const Failed& f) { return ConnectOutcome{K::Failed, "remote.connect_failed", f.text}; },
                    },
                    *status);
}

}  // namespace remote::session
