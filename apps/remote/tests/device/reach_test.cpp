// Reaching another device for real: the device session behind the framework's device-stream
// service with the network backend, against kivo-share on an Xvfb display, through a mosquitto
// rendezvous and a coturn relay started by each test on this machine.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/device_session.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/reach_backend.h"
#include "viewer.h"
// X11 last.
#include "reach_peers.h"
#include "xvfb.h"

namespace remote::device {
namespace {

namespace p2p = kivo::p2p;
using remote::device::testing::Broker;
using remote::device::testing::Relay;
using remote::device::testing::SharingDevice;
using remote::device::testing::Viewer;
using remote::test::TempDir;
using std::chrono_literals::operator""s;

// A viewer device whose service runs the network backend with `config`.
struct ViewerDevice {
  ViewerDevice(p2p::ReachConfig config, std::shared_ptr<const p2p::DeviceIdentity> identity)
      : service(viewer, viewer.waker(), [&](p2p::EventPort port) {
          return p2p::reach_backend(config, identity, {}, std::move(port));
        }) {}
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return viewer.run_until(service, condition, timeout);
  }
  bool failed() const { return std::holds_alternative<session::Failed>(viewer.session->status()); }

  Viewer viewer;
  p2p::DeviceStreamService service;
};

// The decoded picture that first matches the shared display closely.
bool sees_screen(ViewerDevice& device, const std::string& display, double* difference = nullptr) {
  double last = 255;
  const bool seen = device.wait([&] {
    if (device.failed()) return true;
    if (auto picture = device.viewer.session->take_decoded_frame()) {
      last = testing::screen_difference(display, *picture);
    }
    return last < 4.0;
  });
  if (difference != nullptr) *difference = last;
  return seen && !device.failed() && last < 4.0;
}

TEST(Reach, ConsentedViewerSeesTheScreenAndItsClickAndKeyArrive) {
  TempDir dir;
  auto xvfb = remote::test::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb);
  testing::paint_scene(xvfb->display());
  Broker broker(dir);
  Relay relay(dir);
  const auto me = testing::viewer_identity();
  SharingDevice sharer(dir, xvfb->display(),
                       {{"KIVO_RENDEZVOUS", broker.address()}, {"KIVO_TURN", relay.variable()},
                        {"KIVO_ICE_ADDRESSES", "127.0.0.1"}},
                       {"--allow", me->endpoint().to_string()});

  ViewerDevice device(testing::viewer_config(broker, relay), me);
  ASSERT_TRUE(device.viewer.open(sharer.endpoint()));
  ASSERT_TRUE(device.wait([&] { return device.viewer.session->connected() || device.failed(); }))
      << device.viewer.status_text() << "\n" << sharer.log();
  ASSERT_TRUE(device.viewer.session->connected()) << device.viewer.status_text();
  EXPECT_EQ(device.viewer.kinds.front(), 0u) << "waiting for consent comes first";
  EXPECT_EQ(device.viewer.session->surface_size(), (SurfaceSize{640, 480}));
  double difference = 0;
  EXPECT_TRUE(sees_screen(device, xvfb->display(), &difference)) << "difference " << difference;

  // A window of the test's own takes the click and the key the viewer sends.
  Display* d = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(d, nullptr);
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
  XSelectInput(d, window, ButtonPressMask | KeyPressMask | ExposureMask);
  XMapRaised(d, window);
  XSync(d, False);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);

  const kivo::ui::Rect picture{0, 0, 640, 480};
  ASSERT_TRUE(device.viewer.session->send_pointer_move({123, 321}, picture));
  ASSERT_TRUE(device.viewer.session->send_pointer_button(kivo::ui::PointerButton::Primary, true, {123, 321}, picture));
  ASSERT_TRUE(device.viewer.session->send_pointer_button(kivo::ui::PointerButton::Primary, false, {123, 321}, picture));
  kivo::ui::KeyEvent key;
  key.code = "KeyK";
  ASSERT_TRUE(device.viewer.session->send_key(key, true));
  ASSERT_TRUE(device.viewer.session->send_key(key, false));

  std::optional<XButtonEvent> click;
  std::optional<XKeyEvent> press;
  EXPECT_TRUE(device.wait([&] {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ButtonPress) click = event.xbutton;
      if (event.type == KeyPress) press = event.xkey;
    }
    return click && press;
  }, 15s));
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button, 1u);
  EXPECT_EQ(click->x_root, 123);
  EXPECT_EQ(click->y_root, 321);
  ASSERT_TRUE(press);
  EXPECT_STREQ(XKeysymToString(XLookupKeysym(&*press, 0)), "k");
  XCloseDisplay(d);
  const auto location = remote::test::run_output({"xdotool", "getmouselocation"}, 5s, {{"DISPLAY", xvfb->display()}});
  ASSERT_TRUE(location);
  EXPECT_EQ(location->substr(0, location->find(" screen")), "x:123 y:321");
}

}  // namespace
}  // namespace remote::device
