// The VNC desktop as the window drives it, against a server the test scripts: what the pointer's
// buttons leave held at the server when the worker cannot keep up.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rfb/vnc_session.h"
#include "scripted_server.h"
#include "session/remote_surface.h"

namespace remote::rfb {
namespace {

using namespace std::chrono_literals;
using kivo::ui::PointerButton;
using testing::Bytes;
using testing::ScriptedServer;
using testing::UpdateBuilder;

Bytes pointer_event(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
  return {5, buttons, static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
          static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y)};
}

// A release that finds the worker's queue full is reported, and the server still hears of it
// once there is room: the remote never keeps a button the user let go of.
TEST(VncSurface, AReleaseThatFindsTheQueueFullIsReportedAndSentOnceThereIsRoom) {
  ScriptedServer server;
  auto started = start_vnc_session({"127.0.0.1", server.port()});
  ASSERT_TRUE(started) << started.error();
  const auto surface = session::vnc_surface(std::move(*started));
  ASSERT_TRUE(server.handshake(100, 100));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!session::is_connected(surface->status()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(session::is_connected(surface->status()));
  const session::PictureRect picture{0, 0, 100, 100};

  // An update whose pixels are held back keeps the worker from reading its input.
  const Bytes whole = UpdateBuilder(1, true).solid(0, 0, 100, 100, 0x0000FF).bytes();
  ASSERT_TRUE(server.send(std::span(whole).first(100)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(surface->pointer_button(PointerButton::Primary, true, {10, 10}, picture), true);
  int moves = 0;
  std::string refused;
  while (refused.empty() && moves < 1000) {
    const auto moved = surface->pointer_move({10, 10}, picture);
    if (moved) {
      ++moves;
    } else {
      refused = moved.error();
    }
  }
  ASSERT_FALSE(refused.empty()) << "the queue never filled";
  const auto release = surface->pointer_button(PointerButton::Primary, false, {20, 20}, picture);
  ASSERT_FALSE(release) << "a release that was not sent is reported";
  EXPECT_TRUE(release.error().starts_with("Input for the remote desktop was not sent: ")) << release.error();

  // The update ends, the queue drains: the press and the moves, with the button held.
  ASSERT_TRUE(server.send(std::span(whole).subspan(100)));
  ASSERT_TRUE(server.read(10));
  for (int i = 0; i < 1 + moves; ++i) ASSERT_EQ(server.read(6), pointer_event(1, 10, 10)) << i;
  // The next refresh tells the server the button is up, where it was let go.
  surface->refresh(true);
  EXPECT_EQ(server.read(6), pointer_event(0, 20, 20));
  surface->refresh(true);
  EXPECT_FALSE(server.read(6, 300)) << "said once";
}

}  // namespace
}  // namespace remote::rfb
