// The VNC client against real servers it starts itself: TigerVNC's Xvnc (no security, then
// VNC Authentication) and x11vnc on Xvfb speaking RFB 3.3 and 3.7. Checked through
// tools/rfb-probe and through the session API: the known picture, a key arriving in a
// window on the remote display, a pointer landing on the right pixel, a wrong password and
// a server that dies.

// GoogleTest first: X11 headers define None as a macro.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "process.h"
#include "rfb/vnc_session.h"
#include "desktop_scene.h"
#include "vnc_server.h"

namespace remote::rfb {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::VncServer;

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr unsigned long kColour = 0x3A6F9C;

// The remote screen: one colour, recording the keys it receives.
class Scene : public test::DesktopScene {
 public:
  explicit Scene(const std::string& display) : DesktopScene(display, kWidth, kHeight, kColour) {}
};

// FNV-1a 64 of the R, G, B bytes of a screen of one colour, as rfb-probe prints it.
std::string solid_fnv(unsigned long rgb, int width, int height) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                 static_cast<std::uint8_t>(rgb)};
  for (int i = 0; i < width * height; ++i) {
    for (const std::uint8_t b : bytes) {
      hash ^= b;
      hash *= 0x100000001b3ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// rfb-probe's one line as fields.
std::map<std::string, std::string> probe(std::uint16_t port, const std::vector<std::string>& options,
                                         const test::Environment& env = {{"REMOTE_VNC_PASSWORD", std::nullopt}}) {
  std::vector<std::string> argv = {test::built_program("tools/rfb-probe/rfb-probe").string(), "127.0.0.1",
                                   std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto out = test::run_output(argv, 60s, env);
  std::map<std::string, std::string> fields;
  if (!out) return fields;
  fields["line"] = *out;
  // "error=" may hold spaces: it runs up to " updates=".
  const auto error_at = out->find("error=");
  const auto updates_at = out->find(" updates=");
  if (error_at != std::string::npos && updates_at != std::string::npos) {
    fields["error"] = out->substr(error_at + 6, updates_at - error_at - 6);
  }
  std::istringstream words(out->substr(0, error_at) + (updates_at != std::string::npos ? out->substr(updates_at) : ""));
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

TEST(RealServers, XvncShowsTheDrawnPictureAndTakesKeysAndPointer) {
  TempDir dir;
  auto server = VncServer::xvnc(dir.path(), kWidth, kHeight);
  ASSERT_TRUE(server) << test::read_file(dir.path() / "xvnc.log");
  std::optional<Scene> scene(std::in_place, server->display());
  ASSERT_TRUE(scene->ready());
  const std::string expected = solid_fnv(kColour, kWidth, kHeight);

  const auto line = probe(server->port(), {"--seconds", "2"});
  EXPECT_EQ(line.count("line") ? line.at("status") : "", "Connected") << (line.count("line") ? line.at("line") : "");
  EXPECT_EQ(line.count("fb_fnv") ? line.at("fb_fnv") : "", expected);
  EXPECT_GE(std::stoull(line.count("updates") ? line.at("updates") : "0"), 1u);

  // The same through the session API, as the window uses it.
  auto session = start_vnc_session({"127.0.0.1", server->port(), std::nullopt});
  ASSERT_TRUE(session);
  ASSERT_TRUE(test::eventually([&] { return session->status() == session::SessionStatus(session::Connected{}); }, 10s));
  std::optional<VncSnapshot> shown;
  const bool painted = test::eventually(
      [&] {
        if (auto snapshot = session->take_snapshot()) shown = std::move(snapshot);
        if (!shown || shown->framebuffer.generation() == 0) return false;
        const auto pixels = shown->framebuffer.pixels();
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
          if (pixels[i] != 0x3A || pixels[i + 1] != 0x6F || pixels[i + 2] != 0x9C || pixels[i + 3] != 0xFF) return false;
        }
        return true;
      },
      10s);
  ASSERT_TRUE(painted);
  EXPECT_EQ(session->framebuffer_size(), (std::pair<std::uint16_t, std::uint16_t>(kWidth, kHeight)));

  for (const VncInputEvent& event : {VncInputEvent(VncKey{true, 0x61}), VncInputEvent(VncKey{false, 0x61}),
                                     VncInputEvent(VncKey{true, 0xFF0D}), VncInputEvent(VncKey{false, 0xFF0D}),
                                     VncInputEvent(VncPointer{0, 123, 45})}) {
    ASSERT_TRUE(session->send_input(event));
  }
  EXPECT_TRUE(test::eventually([&] { return scene->keys().size() >= 2; }, 5s));
  EXPECT_EQ(scene->keys(), (std::vector<unsigned long>{XK_a, XK_Return}));
  std::optional<std::string> location;
  EXPECT_TRUE(test::eventually(
      [&] {
        location = test::run_output({"xdotool", "getmouselocation", "--shell"}, 10s, {{"DISPLAY", server->display()}});
        return location && location->find("X=123\nY=45\n") != std::string::npos;
      },
      5s))
      << location.value_or("(xdotool failed)");

  // Our own X connection goes first: Xlib ends the process when its server disappears.
  scene.reset();
  server->kill();
  EXPECT_TRUE(test::eventually([&] { return session->status() == session::SessionStatus(session::Ended{}); }, 10s));
}

TEST(RealServers, XvncWithVncAuthentication) {
  TempDir dir;
  auto server = VncServer::xvnc(dir.path(), kWidth, kHeight, "s3cret-pw");
  ASSERT_TRUE(server) << test::read_file(dir.path() / "xvnc.log");
  Scene scene(server->display());
  ASSERT_TRUE(scene.ready());
  // VNC Authentication uses the first eight bytes of the password.
  const auto right = probe(server->port(), {"--updates", "1", "--seconds", "10"}, {{"REMOTE_VNC_PASSWORD", "s3cret-p"}});
  EXPECT_EQ(right.count("line") ? right.at("status") : "", "Connected") << (right.count("line") ? right.at("line") : "");
  EXPECT_EQ(right.count("fb_fnv") ? right.at("fb_fnv") : "", solid_fnv(kColour, kWidth, kHeight));

  const auto wrong = probe(server->port(), {"--seconds", "10"}, {{"REMOTE_VNC_PASSWORD", "wrong"}});
  EXPECT_EQ(wrong.count("line") ? wrong.at("status") : "", "Failed") << (wrong.count("line") ? wrong.at("line") : "");
  // The server's own reason, or ours when it gives none.
  EXPECT_FALSE(wrong.count("error") == 0 || wrong.at("error").empty());
}

TEST(RealServers, X11vncSpeakingOlderVersions) {
  for (const std::string version : {"3.3", "3.7"}) {
    SCOPED_TRACE(version);
    TempDir dir;
    auto server = VncServer::x11vnc(dir.path(), version, kWidth, kHeight);
    ASSERT_TRUE(server) << test::read_file(dir.path() / "x11vnc.log");
    Scene scene(server->display());
    ASSERT_TRUE(scene.ready());
    const auto line = probe(server->port(), {"--seconds", "3"});
    EXPECT_EQ(line.count("line") ? line.at("status") : "", "Connected") << (line.count("line") ? line.at("line") : "");
    EXPECT_EQ(line.count("fb_fnv") ? line.at("fb_fnv") : "", solid_fnv(kColour, kWidth, kHeight));
    EXPECT_NE(test::read_file(dir.path() / "x11vnc.log").find("Protocol version sent 3." + version.substr(2)),
              std::string::npos)
        << test::read_file(dir.path() / "x11vnc.log");
  }
}

}  // namespace
}  // namespace remote::rfb
