// Starting, replacing and ending the one live session, and what each paint takes from it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/remote_app.h"
#include "doc/availability.h"
#include "rfb/handshake.h"
#include "ssh/known_hosts.h"
#include "vt/key_encoding.h"

namespace remote::app {
namespace {

constexpr std::uint64_t kLastIdentity = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<session::SessionStatus> RemoteApp::current_status() const {
  if (!live_) return std::nullopt;
  // An attempt that ended at the desktop's password goes on once the user answers.
  if (vnc_password_to_ask() != rfb::VncPasswordProblem::Neither) return session::Connecting{};
  return session::current_status(*live_);
}

bool RemoteApp::session_is_for(const Uuid& id) const {
  if (!live_ || session_target_ != id || !session_address_) return false;
  const auto* profile = find_profile(id);
  return profile != nullptr && session_address_->first == profile->host && session_address_->second == profile->port;
}

std::optional<ssh::HostKeyCheck> RemoteApp::host_key_observation(const Uuid& id) const {
  // The key was seen at the address the session dialled. Once the profile points elsewhere,
  // trusting or forgetting "this" key would pin or unpin it for a host that never showed it.
  if (!session_is_for(id)) return std::nullopt;
  return session::host_key_observation(*live_);
}

void RemoteApp::start_session(const Uuid& id) {
  const auto* profile = find_profile(id);
  if (profile == nullptr) return;
  needs_repaint_ = true;
  if (session_identity_ == kLastIdentity) {
    session_target_ = id;
    live_ = session::StartFailed{"remote session identity exhausted; restart the application"};
    screen_ = screen::Session{id};
    return;
  }
  ++session_identity_;
  session_target_ = id;
  session_address_.emplace(profile->host, profile->port);
  fullscreen_ = false;
  pointer_buttons_ = 0;
  picture_.reset();
  // Dropping the old session closes its queues; its worker ends on its own.
  live_.reset();

  const auto availability = doc::availability(*profile);
  if (availability != doc::TransportAvailability::Ready) {
    live_ = session::NotAvailable{availability, profile->kind};
    screen_ = screen::Session{id};
    return;
  }
  switch (profile->kind) {
    case doc::ConnectionKind::Ssh:
      // A password nobody gave is looked for in the keyring first; otherwise the login asks.
      if (profile->auth == doc::ConnectionAuth::Password && !ssh::environment_has_password()) {
        live_ = session::AwaitingCredentials{};
        obtain_password(*profile);
        break;
      }
      launch_ssh(*profile, {});
      break;
    case doc::ConnectionKind::Vnc:
      launch_vnc(*profile, std::nullopt);
      break;
    case doc::ConnectionKind::Kivo: {
      auto started = device::DeviceSession::start(profile->host, device_requests_, waker());
      if (!started) {
        live_ = session::StartFailed{started.error()};
        break;
      }
      live_ = session::DeviceStream{std::move(*started)};
      break;
    }
    case doc::ConnectionKind::Rdp:
      // Never Ready: the availability check above refuses it.
      break;
  }
  for (auto& p : profiles_mut()) {
    if (p.id == id) p.last_used = "just now";
  }
  screen_ = screen::Session{id};
}

void RemoteApp::end_session() {
  close_credential_sheet();
  carried_password_.reset();
  if (live_) {
    if (auto* stream = std::get_if<session::DeviceStream>(&*live_)) stream->session.disconnect();
  }
  live_.reset();
  picture_.reset();
  session_target_.reset();
  session_address_.reset();
  if (session_identity_ != kLastIdentity) ++session_identity_;
  fullscreen_ = false;
  screen_ = screen::List{};
  needs_repaint_ = true;
}

void RemoteApp::show_preview(const Uuid& id, session::Preview preview, std::optional<kivo::ui::Picture> picture) {
  const auto* profile = find_profile(id);
  if (profile == nullptr) return;
  live_ = std::move(preview);
  picture_ = std::move(picture);
  session_target_ = id;
  session_address_.emplace(profile->host, profile->port);
  screen_ = screen::Session{id};
  needs_repaint_ = true;
}

void RemoteApp::refresh_session() {
  if (!live_) return;
  // A status not seen before (the worker woke us for it).
  bool changed = current_status() != seen_status_;
  seen_status_ = current_status();
  if (auto* ssh = std::get_if<session::SshTerminal>(&*live_)) {
    const bool shown = std::holds_alternative<screen::Session>(screen_);
    if (ssh->session.drain_output() && shown) {
      // New output brings a view scrolled back into the history down to it.
      ssh->session.screen().set_view_offset(0);
      changed = true;
    }
    drain_terminal_input();
  }
  if (auto* stream = std::get_if<session::DeviceStream>(&*live_);
      stream && std::holds_alternative<screen::Session>(screen_)) {
    if (auto frame = stream->session.take_decoded_frame()) {
      const auto w = static_cast<int>(frame->width);
      const auto h = static_cast<int>(frame->height);
      const bool reused = picture_ && picture_->assign_rgba(w, h, frame->rgba, frame->width * 4u);
      if (!reused) picture_ = kivo::ui::Picture::from_rgba(w, h, frame->rgba, frame->width * 4u);
      // Its buffer goes back to the decoder for a later picture of the same size.
      stream->session.recycle_frame(std::move(*frame));
      changed = true;
    }
  }
  if (auto* vnc = std::get_if<session::VncDesktop>(&*live_); vnc && std::holds_alternative<screen::Session>(screen_)) {
    // Converted at once and let go, so the worker's next update rarely has to copy.
    if (auto snapshot = vnc->session.take_snapshot()) {
      const auto& fb = snapshot->framebuffer;
      const bool reused = picture_ && picture_->assign_rgba(fb.width(), fb.height(), fb.pixels(), fb.stride());
      if (!reused) picture_ = kivo::ui::Picture::from_rgba(fb.width(), fb.height(), fb.pixels(), fb.stride());
      changed = true;
    }
  }
  const auto status = current_status();
  if (session_target_ && status && std::holds_alternative<session::Connected>(*status)) {
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
      if (profiles_[i].id != *session_target_ || profiles_[i].presence == doc::Presence::Online) continue;
      profiles_mut()[i].presence = doc::Presence::Online;
      changed = true;
    }
  }
  if (changed) needs_repaint_ = true;
}

bool RemoteApp::send_key_to_session(const kivo::ui::KeyEvent& key) {
  if (auto* vnc = connected_vnc()) {
    const auto press = rfb::key_press_events(key);
    if (press.size == 0) return false;
    // Like a real keyboard's, a key the desktop has no room for is lost without a word.
    for (const auto& event : press.sent()) [[maybe_unused]] auto sent = vnc->session.send_input(event);
    return true;
  }
  if (sheet_open() || !live_) return false;
  auto* ssh = std::get_if<session::SshTerminal>(&*live_);
  if (ssh == nullptr || !std::holds_alternative<session::Connected>(ssh->session.status())) return false;
  const std::string bytes = vt::encode_key(key, ssh->session.screen().modes());
  if (bytes.empty()) return false;
  // A key brings a view scrolled back into the history down to the prompt.
  ssh->session.screen().set_view_offset(0);
  // A keystroke that does not fit is lost without a notice, like on a real terminal.
  [[maybe_unused]] auto queued = ssh::submit_input(ssh->session, std::string_view(bytes));
  needs_repaint_ = true;
  return true;
}

std::vector<kivo::p2p::DeviceStreamRequest> RemoteApp::take_device_stream_requests() { return device_requests_.take(); }

void RemoteApp::deliver_device_stream_event(const kivo::p2p::DeviceStreamEvent& event) {
  if (!live_) return;
  auto* stream = std::get_if<session::DeviceStream>(&*live_);
  if (stream != nullptr && stream->session.deliver(event)) needs_repaint_ = true;
}

session::DeviceStream* RemoteApp::shown_device_stream() {
  if (sheet_open() || !live_ || !std::holds_alternative<screen::Session>(screen_)) return nullptr;
  return std::get_if<session::DeviceStream>(&*live_);
}

bool RemoteApp::remote_takes_keys() const {
  if (sheet_open() || !live_ || !std::holds_alternative<screen::Session>(screen_)) return false;
  if (!std::holds_alternative<session::SshTerminal>(*live_) && !std::holds_alternative<session::VncDesktop>(*live_)) {
    return false;
  }
  return std::holds_alternative<session::Connected>(session::current_status(*live_));
}

session::VncDesktop* RemoteApp::connected_vnc() {
  if (sheet_open() || !live_ || !std::holds_alternative<screen::Session>(screen_)) return nullptr;
  auto* vnc = std::get_if<session::VncDesktop>(&*live_);
  if (vnc == nullptr || !std::holds_alternative<session::Connected>(vnc->session.status())) return nullptr;
  return vnc;
}

std::optional<rfb::FramebufferPoint> RemoteApp::remote_point(kivo::ui::Point position) const {
  const auto rect = picture_rect();
  if (!rect || !picture_) return std::nullopt;
  return rfb::map_pointer({rect->x, rect->y, rect->right(), rect->bottom()}, position,
                          static_cast<std::uint16_t>(picture_->width()), static_cast<std::uint16_t>(picture_->height()));
}

bool RemoteApp::send_pointer_to_session(kivo::ui::Point position) {
  auto* vnc = connected_vnc();
  if (vnc == nullptr) return false;
  const auto at = remote_point(position);
  if (!at) return false;
  [[maybe_unused]] auto sent = vnc->session.send_input(rfb::VncPointer{pointer_buttons_, at->x, at->y});
  return true;
}

bool RemoteApp::send_button_to_session(kivo::ui::PointerButton button, bool pressed) {
  auto* vnc = connected_vnc();
  if (vnc == nullptr) return false;
  auto at = remote_point(pointer_);
  // A button pressed on the picture is released there too, even when the pointer left it:
  // at the nearest edge, so the remote never keeps a button held down.
  const bool held = (pointer_buttons_ & rfb::button_bit(button)) != 0;
  if (!at && !pressed && held) {
    if (const auto rect = picture_rect()) {
      const kivo::ui::Point inside{std::clamp(pointer_.x, rect->x, std::nextafter(rect->right(), rect->x)),
                                   std::clamp(pointer_.y, rect->y, std::nextafter(rect->bottom(), rect->y))};
      at = remote_point(inside);
    }
  }
  if (!at) return false;
  pointer_buttons_ = rfb::apply_button(pointer_buttons_, button, pressed);
  [[maybe_unused]] auto sent = vnc->session.send_input(rfb::VncPointer{pointer_buttons_, at->x, at->y});
  return true;
}

bool RemoteApp::send_wheel_to_session(double dy) {
  auto* vnc = connected_vnc();
  if (vnc == nullptr || dy == 0) return false;
  const auto at = remote_point(pointer_);
  if (!at) return false;
  // The wheel is buttons 4 (up) and 5 (down), pressed and released once per notch.
  const std::uint8_t wheel = dy > 0 ? 8 : 16;
  const int notches = std::clamp(static_cast<int>(std::lround(std::abs(dy))), 1, 10);
  for (int i = 0; i < notches; ++i) {
    [[maybe_unused]] auto down = vnc->session.send_input(rfb::VncPointer{
        static_cast<std::uint8_t>(pointer_buttons_ | wheel), at->x, at->y});
    [[maybe_unused]] auto up = vnc->session.send_input(rfb::VncPointer{pointer_buttons_, at->x, at->y});
  }
  return true;
}

}  // namespace remote::app
