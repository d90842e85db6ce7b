// A device's workspace stream as a remote surface: the device session (its requests and events on
// the UI thread, its "remote-kivo-dec" decode thread) and the newest picture converted for
// drawing. UI thread only.

#include <set>

#include "session/remote_surface.h"

namespace remote::session {
namespace {

class DeviceSurface final : public RemoteSurface {
 public:
  explicit DeviceSurface(device::DeviceSession session) : session_(std::move(session)) {}

  doc::ConnectionKind kind() const override { return doc::ConnectionKind::Kivo; }
  bool takes_input() const override { return session_.connected(); }
  SessionStatus status() const override { return session_.status(); }

  // A hidden stream's pictures are neither converted nor uploaded; the decoder keeps only the
  // newest, which is taken once the stream is shown again.
  bool refresh(bool shown) override {
    if (!shown) return false;
    auto frame = session_.take_decoded_frame();
    if (!frame) return false;
    const auto w = static_cast<int>(frame->width);
    const auto h = static_cast<int>(frame->height);
    const bool reused = picture_ && picture_->assign_rgba(w, h, frame->rgba, frame->width * 4u);
    if (!reused) picture_ = kivo::ui::Picture::from_rgba(w, h, frame->rgba, frame->width * 4u);
    // Its buffer goes back to the decoder for a later picture of the same size.
    session_.recycle_frame(std::move(*frame));
    return true;
  }

  InputResult key(const kivo::ui::KeyEvent& key, bool fullscreen) override {
    return session_.send_key(key, fullscreen);
  }

  InputResult pointer_move(kivo::ui::Point at, PictureRect picture) override {
    return session_.send_pointer_move(at, picture);
  }

  InputResult pointer_button(kivo::ui::PointerButton button, bool pressed, kivo::ui::Point at,
                             PictureRect picture) override {
    // A button pressed on the picture is released at the device wherever the pointer is now.
    if (!pressed && held_.erase(button) > 0) {
      session_.release_button(button);
      return true;
    }
    if (!session_.send_pointer_button(button, pressed, at, picture)) return false;
    if (pressed) held_.insert(button);
    return true;
  }

  const std::optional<kivo::ui::Picture>& picture() const override { return picture_; }
  bool deliver(const kivo::p2p::DeviceStreamEvent& event) override { return session_.deliver(event); }
  void close() override { session_.disconnect(); }

 private:
  device::DeviceSession session_;
  std::optional<kivo::ui::Picture> picture_;
  std::set<kivo::ui::PointerButton> held_;
};

}  // namespace

std::unique_ptr<RemoteSurface> device_surface(device::DeviceSession session) {
  return std::make_unique<DeviceSurface>(std::move(session));
}

}  // namespace remote::session
