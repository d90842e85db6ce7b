#pragma once
// What the application sees of a live session, whatever its transport: one interface that the
// SSH terminal, the VNC desktop, the device stream and the fixed statuses (a start that failed,
// a transport that is not available, a preview for visual review) implement. The application
// reads the status, gives input and draws what the session shows through it alone; it never
// calls a transport itself.
//
// Threads: every call is made on the UI thread and none waits. Each transport's worker threads
// sit behind its surface (see the transports' own headers); a surface reads what they left with
// refresh().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_session.h"
#include "doc/profile.h"
#include "kivo/p2p/device_stream.h"
#include "kivo/ui/canvas.h"
#include "kivo/ui/event.h"
#include "rfb/vnc_session.h"
#include "session/session_status.h"
#include "ssh/ssh_session.h"
#include "vt/terminal_screen.h"

namespace remote::session {

// What became of an input event: taken (true) or left for the application (false); or taken but
// not delivered, with the text to show (a full queue, a worker that is gone). A surface never
// keeps a key or button held at the remote that the user let go of: a release it could not
// deliver is sent again at the next refresh.
using InputResult = std::expected<bool, std::string>;

// The picture's place in the window, in logical pixels: where pointer positions are mapped from.
using PictureRect = kivo::ui::Rect;

class RemoteSurface {
 public:
  virtual ~RemoteSurface() = default;

  virtual doc::ConnectionKind kind() const = 0;
  // The session's status now; a Failed status carries its kind.
  virtual SessionStatus status() const = 0;

  // Takes what the workers left since the last call: terminal output always (so a worker never
  // stops reading its connection for a hidden session), a new picture only when `shown`; and
  // sends on input that was still waiting. Whether anything new arrived.
  virtual bool refresh(bool shown) = 0;
  // Input is still going out in pieces (a large paste): the loop should turn again soon.
  virtual bool sending() const { return false; }

  // --- input -------------------------------------------------------------------------------
  // Whether input reaches a remote now: a connected transport (never a fixed status).
  virtual bool takes_input() const { return false; }
  // A key press or release. `fullscreen`: the window is in full screen (Escape then stays the
  // application's).
  virtual InputResult key(const kivo::ui::KeyEvent& /*key*/, bool /*fullscreen*/) { return false; }
  // Text for the remote shell, as if typed (no paste brackets). Refused unless a connected
  // terminal takes it.
  virtual std::expected<void, std::string> send_text(std::string_view text);
  // The same with a reply that tells when the text reached the server.
  virtual std::expected<ssh::AckReceiver, std::string> send_text_with_ack(std::string_view text);
  // Bytes the terminal itself produced (a paste, a pointer report), queued and sent in pieces.
  virtual std::expected<void, std::string> send_terminal_bytes(std::string /*bytes*/) {
    return std::unexpected(std::string(kNotATerminal));
  }
  // The pointer over the picture drawn at `picture`.
  virtual InputResult pointer_move(kivo::ui::Point /*at*/, PictureRect /*picture*/) { return false; }
  virtual InputResult pointer_button(kivo::ui::PointerButton /*button*/, bool /*pressed*/, kivo::ui::Point /*at*/,
                                     PictureRect /*picture*/) {
    return false;
  }
  // Wheel notches (positive: away from the user) at `at`.
  virtual InputResult wheel(double /*notches*/, kivo::ui::Point /*at*/, PictureRect /*picture*/) { return false; }

  // --- what it shows -------------------------------------------------------------------------
  virtual const vt::TerminalScreen* terminal() const { return nullptr; }
  // The terminal, for what the user does to it that the remote never hears of (scrolling back,
  // selecting).
  virtual vt::TerminalScreen* terminal() { return nullptr; }
  // Gives the terminal the grid of the surface it is drawn on (the remote is told).
  virtual void fit_terminal(std::size_t /*columns*/, std::size_t /*rows*/) {}
  // The newest remote picture, converted for drawing; none before the first.
  virtual const std::optional<kivo::ui::Picture>& picture() const;
  // What the remote program calls itself (a terminal title), or empty.
  virtual std::string title() const { return {}; }

  // --- what a login needs ------------------------------------------------------------------
  // The SSH handshake's host-key problem, if it refused the server's key.
  virtual std::optional<ssh::HostKeyCheck> host_key_observation() const { return std::nullopt; }
  // A question the login waits on, and the user's answer to it (nullopt: declined).
  virtual std::optional<ssh::AuthQuestion> login_question() const { return std::nullopt; }
  virtual std::expected<void, std::string> answer_login_question(std::uint64_t /*id*/,
                                                                 std::optional<std::vector<std::string>> /*answers*/) {
    return std::unexpected(std::string("the login asks nothing now"));
  }
  // Why a VNC attempt ended at the desktop's password, if it did.
  virtual rfb::VncPasswordProblem password_problem() const { return rfb::VncPasswordProblem::Neither; }

  // --- the rest ---------------------------------------------------------------------------------
  // A device-stream event; false when it belongs to another session.
  virtual bool deliver(const kivo::p2p::DeviceStreamEvent& /*event*/) { return false; }
  // Ends the session at the remote side now (its workers then end on their own).
  virtual void close() {}

  static constexpr std::string_view kNotATerminal = "text input requires a connected SSH terminal";
};

// The surfaces of each transport, owning the transport's handle.
std::unique_ptr<RemoteSurface> ssh_surface(ssh::SshSession session);
std::unique_ptr<RemoteSurface> vnc_surface(rfb::VncSession session);
std::unique_ptr<RemoteSurface> device_surface(device::DeviceSession session);

// A surface with a fixed status and no worker: a session still waiting for the user's
// credentials (Connecting), a start that failed, a transport that is not available, or a
// preview for visual review, which may carry a terminal, a picture and a host-key problem.
struct FixedContent {
  std::optional<vt::TerminalScreen> terminal;
  std::optional<kivo::ui::Picture> picture;
  std::optional<ssh::HostKeyCheck> observation;
};
std::unique_ptr<RemoteSurface> fixed_surface(doc::ConnectionKind kind, SessionStatus status, FixedContent content = {});

}  // namespace remote::session
