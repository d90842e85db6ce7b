// Surfaces with no worker behind them, and what every surface does unless it says otherwise.
// UI thread only.

#include "session/remote_surface.h"

namespace remote::session {

// Supplies what every surface gets unless it overrides it: text sending refused with
// kNotATerminal, and no picture. It also defines FixedSurface, which reports a kind, status and
// content set once at construction and never refreshes. fixed_surface builds one, and the login
// broker uses it for failed starts, unavailable transports and logins waiting for a password.
std::expected<void, std::string> RemoteSurface::send_text(std::string_view /*text*/) {
  return std::unexpected(std::string(kNotATerminal));
}

std::expected<ssh::AckReceiver, std::string> RemoteSurface::send_text_with_ack(std::string_view /*text*/) {
  return std::unexpected(std::string(kNotATerminal));
}

// A function-local static gives every surface without a picture the same empty optional, so the
// returned reference outlives the call.
const std::optional<kivo::ui::Picture>& RemoteSurface::picture() const {
  static const std::optional<kivo::ui::Picture> kNone;
  return kNone;
}

namespace {

class FixedSurface final : public RemoteSurface {
 public:
  FixedSurface(doc::ConnectionKind kind, SessionStatus status, FixedContent content)
      : kind_(kind), status_(std::move(status)), content_(std::move(content)) {}

  doc::ConnectionKind kind() const override { return kind_; }
  SessionStatus status() const override { return status_; }
  bool refresh(bool /*shown*/) override { return false; }
  // Points into content_, so it is valid only as long as this surface lives; null when no terminal
  // was given.
  const vt::TerminalScreen* terminal() const override { return content_.terminal ? &*content_.terminal : nullptr; }
  vt::TerminalScreen* terminal() override { return content_.terminal ? &*content_.terminal : nullptr; }
  const std::optional<kivo::ui::Picture>& picture() const override { return content_.picture; }
  std::optional<ssh::HostKeyCheck> host_key_observation() const override { return content_.observation; }

 private:
  doc::ConnectionKind kind_;
  SessionStatus status_;
  FixedContent content_;
};

}  // namespace

std::unique_ptr<RemoteSurface> fixed_surface(doc::ConnectionKind kind, SessionStatus status, FixedContent content) {
  return std::make_unique<FixedSurface>(kind, std::move(status), std::move(content));
}

}  // namespace remote::session
