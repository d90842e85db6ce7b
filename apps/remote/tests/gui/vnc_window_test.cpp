// The real program on a private X server connects to a real VNC server (TigerVNC's Xvnc)
// through its automation endpoint, shows the remote desktop scaled to fit and 1:1, in full
// screen, and sends the keys typed into its window and the clicks on its picture.

// GoogleTest first: X11 headers define None as a macro.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <cairo.h>

#include <cmath>
#include <cstring>

#include "desktop_scene.h"
#include "kivo/base/uuid.h"
#include "remote_program.h"
#include "vnc_server.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRemoteWidth = 800;
constexpr int kRemoteHeight = 600;
constexpr unsigned long kColour = 0x2E8B57;

class VncWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start";
    server = VncServer::xvnc(home.path(), kRemoteWidth, kRemoteHeight);
    ASSERT_TRUE(server) << read_file(home.path() / "xvnc.log");
    scene.emplace(server->display(), kRemoteWidth, kRemoteHeight, kColour);
    ASSERT_TRUE(scene->ready());
    remote.emplace(*xvfb, home.path());
    window = remote->wait_for_window();
    ASSERT_TRUE(window) << remote->log();
    ASSERT_TRUE(remote->wait_until_ready()) << remote->log();
    ASSERT_TRUE(remote->dispatch({{"UpsertConnection",
                                   {{"id", profile.to_string()}, {"name", "Lab desktop"}, {"host", "127.0.0.1"},
                                    {"port", server->port()}, {"user", ""}, {"kind", "Vnc"}, {"auth", "Password"},
                                    {"group", "test"}}}}));
    ASSERT_TRUE(remote->xdo({"windowfocus", "--sync", std::to_string(*window)}));
  }
  void TearDown() override {
    // Our X connection to the remote display goes before its server does.
    scene.reset();
  }

  std::optional<json> await(const std::string& id, const std::function<bool(const json&)>& check) const {
    return remote->await(id, check);
  }
  std::optional<std::string> remote_pointer() const {
    return run_output({"xdotool", "getmouselocation", "--shell"}, 10s, {{"DISPLAY", server->display()}});
  }
  // The pixel at (x, y) of a screenshot of the window, as 0xRRGGBB.
  std::optional<std::uint32_t> pixel_at(double x, double y) const {
    const auto shot = home / "shot.png";
    if (!remote->ctl({"screenshot", shot.string()})) return std::nullopt;
    cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
    std::optional<std::uint32_t> out;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
        x < cairo_image_surface_get_width(image) && y < cairo_image_surface_get_height(image)) {
      std::uint32_t p = 0;
      std::memcpy(&p,
                  cairo_image_surface_get_data(image) + static_cast<int>(y) * cairo_image_surface_get_stride(image) +
                      static_cast<int>(x) * 4,
                  4);
      out = p & 0xffffff;
    }
    cairo_surface_destroy(image);
    return out;
  }

  TempDir home;
  std::optional<Xvfb> xvfb;
  std::optional<VncServer> server;
  std::optional<DesktopScene> scene;
  std::optional<RemoteProgram> remote;
  std::optional<unsigned long> window;
  kivo::Uuid profile = kivo::Uuid::new_v4();
};

TEST_F(VncWindowTest, ConnectShowScaleFullscreenTypeAndClick) {
  const std::string id = "remote.connection:" + profile.to_string();
  ASSERT_TRUE(remote->ctl({"invoke", id, "connect", "--wait"})) << remote->log();
  const auto surface = await("remote.session.surface", [](const json& n) {
    return n.contains("bounds") && n.value("description", "").find(std::to_string(kRemoteWidth) + " × ") != std::string::npos;
  });
  ASSERT_TRUE(surface) << remote->tree().dump(1) << remote->log();
  const auto& b = (*surface)["bounds"];
  const double sx = b["x"], sy = b["y"], sw = b["w"], sh = b["h"];

  // Scaled to fit: the picture fills the surface's height (800 × 600 into a wider area) and is
  // centred across; the bands beside it are black.
  const double scale = std::min(sw / kRemoteWidth, sh / kRemoteHeight);
  const double left = sx + (sw - kRemoteWidth * scale) / 2;
  const double top = sy + (sh - kRemoteHeight * scale) / 2;
  EXPECT_TRUE(eventually([&] { return pixel_at(sx + sw / 2, sy + sh / 2) == kColour; }, 10s));
  EXPECT_EQ(pixel_at(left - 4, sy + sh / 2), 0x000000u);

  // A key typed into our window reaches the focused window of the remote desktop.
  ASSERT_TRUE(remote->xdo({"type", "--delay", "30", "a"}));
  EXPECT_TRUE(eventually([&] { return scene->keys() == std::vector<unsigned long>{XK_a}; }, 5s));

  // A click lands on the remote pixel under the pointer.
  const double px = left + 200.0 * scale + scale / 2;
  const double py = top + 150.0 * scale + scale / 2;
  ASSERT_TRUE(remote->xdo({"mousemove", "--sync", std::to_string(static_cast<int>(px)), std::to_string(static_cast<int>(py))}));
  ASSERT_TRUE(remote->xdo({"click", "1"}));
  const int rx = static_cast<int>((std::floor(px) - left) / scale);
  const int ry = static_cast<int>((std::floor(py) - top) / scale);
  std::optional<std::string> location;
  EXPECT_TRUE(eventually(
      [&] {
        location = remote_pointer();
        return location && location->find("X=" + std::to_string(rx) + "\nY=" + std::to_string(ry) + "\n") !=
                               std::string::npos;
      },
      5s))
      << location.value_or("(xdotool failed)") << " expected " << rx << "," << ry;

  // 1:1: a picture larger than the surface is squeezed to it, so it still fills it.
  ASSERT_TRUE(remote->ctl({"press", "remote.session.scale"}));
  EXPECT_TRUE(await("remote.session.scale", [](const json& n) { return n["value"] == "Scale: 1:1"; }));

  // Full screen: no header; Escape leaves it and reaches nobody, a second Escape the remote.
  ASSERT_TRUE(remote->ctl({"press", "remote.session.fullscreen"}));
  ASSERT_TRUE(await("remote.session.fullscreen", [](const json& n) { return n["label"] == "Exit fullscreen"; }));
  EXPECT_TRUE(await("remote.session.surface", [](const json& n) {
    return n.contains("bounds") && n["bounds"]["y"] == 0.0;
  }));
  ASSERT_TRUE(remote->xdo({"key", "Escape"}));
  EXPECT_TRUE(await("remote.session.fullscreen", [](const json& n) { return n["label"] == "Enter fullscreen"; }));
  EXPECT_EQ(scene->keys(), std::vector<unsigned long>{XK_a});
  ASSERT_TRUE(remote->xdo({"key", "Escape"}));
  EXPECT_TRUE(eventually([&] { return scene->keys() == (std::vector<unsigned long>{XK_a, XK_Escape}); }, 5s));
  EXPECT_TRUE(await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }));

  // The server goes away: the session ends.
  scene.reset();
  server->kill();
  EXPECT_TRUE(await("remote.session.status", [](const json& n) { return n["label"] == "Session ended"; }))
      << remote->tree().dump(1);
}

}  // namespace
}  // namespace remote::test
