// The VNC desktop as a remote surface: the "remote-vnc" worker's handle, the newest picture
// converted for drawing, and the pointer's buttons as the server was told them. UI thread only.

#include <algorithm>
#include <cmath>

#include "rfb/input.h"
#include "session/remote_surface.h"

namespace remote::session {
namespace {

constexpr std::string_view kInputLost = "Input for the remote desktop was not sent: ";

class VncSurface final : public RemoteSurface {
 public:
  explicit VncSurface(rfb::VncSession session) : session_(std::move(session)) {}

  doc::ConnectionKind kind() const override { return doc::ConnectionKind::Vnc; }
  bool takes_input() const override { return connected(); }
  SessionStatus status() const override { return session_.status(); }

  bool refresh(bool shown) override {
    if (shown != shown_ && connected() && session_.send_input(rfb::VncShown{shown})) shown_ = shown;
    // The buttons the server holds follow the user's, once there is room to say so.
    if (sent_buttons_ != buttons_ && last_at_) (void)send_pointer(*last_at_);
    if (!shown) return false;
    // Converted at once and let go, so the worker's next update rarely has to copy.
    auto snapshot = session_.take_snapshot();
    if (!snapshot) return false;
    const auto& fb = snapshot->framebuffer;
    const bool reused = picture_ && picture_->assign_rgba(fb.width(), fb.height(), fb.pixels(), fb.stride());
    if (!reused) picture_ = kivo::ui::Picture::from_rgba(fb.width(), fb.height(), fb.pixels(), fb.stride());
    return true;
  }

  InputResult key(const kivo::ui::KeyEvent& key, bool /*fullscreen*/) override {
    if (!connected()) return false;
    const auto strokes = rfb::key_press_events(key);
    if (strokes.size == 0) return false;
    if (auto sent = session_.send_input(strokes); !sent) return std::unexpected(std::string(kInputLost) + sent.error());
    return true;
  }

  InputResult pointer_move(kivo::ui::Point at, PictureRect picture) override {
    if (!connected()) return false;
    const auto point = map(at, picture);
    if (!point) return false;
    return send_pointer(*point);
  }

  InputResult pointer_button(kivo::ui::PointerButton button, bool pressed, kivo::ui::Point at,
                             PictureRect picture) override {
    if (!connected()) return false;
    auto point = map(at, picture);
    // A button pressed on the picture is released there too, even when the pointer left it: at
    // the nearest edge, so the remote never keeps a button held down.
    const bool held = (buttons_ & rfb::button_bit(button)) != 0;
    if (!point && !pressed && held) {
      const kivo::ui::Point inside{std::clamp(at.x, picture.x, std::nextafter(picture.right(), picture.x)),
                                   std::clamp(at.y, picture.y, std::nextafter(picture.bottom(), picture.y))};
      point = map(inside, picture);
    }
    if (!point) return false;
    buttons_ = rfb::apply_button(buttons_, button, pressed);
    return send_pointer(*point);
  }

  InputResult wheel(double notches, kivo::ui::Point at, PictureRect picture) override {
    if (!connected() || notches == 0) return false;
    const auto point = map(at, picture);
    if (!point) return false;
    // The wheel is buttons 4 (up) and 5 (down), pressed and released once per notch.
    const std::uint8_t wheel = notches > 0 ? 8 : 16;
    const int count = std::clamp(static_cast<int>(std::lround(std::abs(notches))), 1, 10);
    for (int i = 0; i < count; ++i) {
      auto down = session_.send_input(rfb::VncPointer{static_cast<std::uint8_t>(buttons_ | wheel), point->x, point->y});
      if (!down) return std::unexpected(std::string(kInputLost) + down.error());
      // A notch whose release did not fit is released by the next refresh.
      sent_buttons_ = static_cast<std::uint8_t>(buttons_ | wheel);
      last_at_ = *point;
      if (auto up = send_pointer(*point); !up) return up;
    }
    return true;
  }

  const std::optional<kivo::ui::Picture>& picture() const override { return picture_; }
  rfb::VncPasswordProblem password_problem() const override { return session_.password_problem(); }

 private:
  bool connected() const { return is_connected(session_.status()); }

  std::optional<rfb::FramebufferPoint> map(kivo::ui::Point at, PictureRect picture) const {
    const auto size = session_.framebuffer_size();
    if (!size) return std::nullopt;
    return rfb::map_pointer({picture.x, picture.y, picture.right(), picture.bottom()}, at, size->first, size->second);
  }

  InputResult send_pointer(rfb::FramebufferPoint point) {
    last_at_ = point;
    if (auto sent = session_.send_input(rfb::VncPointer{buttons_, point.x, point.y}); !sent) {
      return std::unexpected(std::string(kInputLost) + sent.error());
    }
    sent_buttons_ = buttons_;
    return true;
  }

  rfb::VncSession session_;
  std::optional<kivo::ui::Picture> picture_;
  // The buttons the user holds, and those the server was last told of.
  std::uint8_t buttons_ = 0;
  std::uint8_t sent_buttons_ = 0;
  std::optional<rfb::FramebufferPoint> last_at_;
  bool shown_ = true;
};

}  // namespace

std::unique_ptr<RemoteSurface> vnc_surface(rfb::VncSession session) {
  return std::make_unique<VncSurface>(std::move(session));
}

}  // namespace remote::session
