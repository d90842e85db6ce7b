// A VNC session in the application, against a server the test plays itself: the picture it
// shows and where, the view buttons, and which input reaches the remote desktop (and which
// does not: nothing while a sheet is open, nothing off the picture, Escape first leaving full
// screen).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/presentation.h"
#include "app/remote_app.h"
#include "app_test_support.h"
#include "kivo/doc/document.h"
#include "kivo/ui/offscreen.h"
#include "scripted_server.h"

namespace remote::app {
namespace {

using namespace std::chrono_literals;
using kivo::ui::Key;
using kivo::ui::KeyEvent;
using kivo::ui::Point;
using kivo::ui::Rect;
using rfb::testing::Bytes;
using rfb::testing::ScriptedServer;
using rfb::testing::UpdateBuilder;

TEST(PicturePlacement, FitsOrSqueezesAndCentres) {
  struct Case {
    int width, height;
    bool fit;
    Rect expected;
  };
  const Rect surface{0, 0, 640, 376};
  const Case cases[] = {
      {960, 540, true, {0, 8, 640, 360}},      // scaled down to the width, centred vertically
      {960, 540, false, {0, 0, 640, 376}},     // 1:1, squeezed in both directions
      {400, 300, false, {120, 38, 400, 300}},  // 1:1 and smaller: as it is, centred
      {400, 300, true, {0.0 + (640 - 376.0 * 4 / 3) / 2, 0, 376.0 * 4 / 3, 376}},
      {0, 0, true, {132, 0, 376, 376}},  // a zero size counts as 1 × 1
  };
  for (const Case& c : cases) {
    const Rect r = picture_placement(surface, c.width, c.height, c.fit);
    EXPECT_NEAR(r.x, c.expected.x, 1e-9) << c.width << "x" << c.height << " fit " << c.fit;
    EXPECT_NEAR(r.y, c.expected.y, 1e-9);
    EXPECT_NEAR(r.w, c.expected.w, 1e-9);
    EXPECT_NEAR(r.h, c.expected.h, 1e-9);
  }
}

// What the desktop received, one client message at a time; update requests are skipped.
struct Received {
  enum class Kind { Pointer, Key, Nothing } kind = Kind::Nothing;
  std::uint8_t buttons = 0;
  std::uint16_t x = 0, y = 0;
  bool down = false;
  std::uint32_t keysym = 0;
};

Received next_input(ScriptedServer& server, int ms = 2000) {
  for (;;) {
    const auto type = server.read(1, ms);
    if (!type) return {};
    if ((*type)[0] == 3) {
      if (!server.read(9)) return {};
      continue;
    }
    Received r;
    if ((*type)[0] == 5) {
      const auto body = server.read(5);
      if (!body) return {};
      r.kind = Received::Kind::Pointer;
      r.buttons = (*body)[0];
      r.x = static_cast<std::uint16_t>((*body)[1] << 8 | (*body)[2]);
      r.y = static_cast<std::uint16_t>((*body)[3] << 8 | (*body)[4]);
      return r;
    }
    if ((*type)[0] == 4) {
      const auto body = server.read(7);
      if (!body) return {};
      r.kind = Received::Kind::Key;
      r.down = (*body)[0] != 0;
      r.keysym = static_cast<std::uint32_t>((*body)[3]) << 24 | (*body)[4] << 16 | (*body)[5] << 8 | (*body)[6];
      return r;
    }
    return {};
  }
}

class VncSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
    ::unsetenv("REMOTE_VNC_PASSWORD");
    profile.id = kivo::Uuid::new_v4();
    profile.name = "Desk";
    profile.kind = doc::ConnectionKind::Vnc;
    profile.auth = doc::ConnectionAuth::Password;
    profile.host = "127.0.0.1";
    profile.port = server.port();
    app = std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{profile}, std::vector<DiscoveredDevice>{});
    app->attach_action_host(host);
    window = std::make_unique<kivo::ui::offscreen::OffscreenWindow>(*app, 1280, 800);
    window->set_document(&document);
    window->paint();
  }
  void TearDown() override { ::unsetenv("REMOTE_LIVE_SESSIONS"); }

  // Connects and answers the handshake of a 960 × 540 desktop, then one update of one colour.
  void connect() {
    app->update(msg::Connect{profile.id}, document);
    ASSERT_EQ(app->sessions().size(), 1u);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send("RFB 003.008\n"));
    ASSERT_TRUE(server.read(12));
    ASSERT_TRUE(server.send(Bytes{1, 1}));
    ASSERT_TRUE(server.read(1));
    ASSERT_TRUE(server.send(Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(server.read(1));
    ASSERT_TRUE(server.send(rfb::testing::server_init(960, 540)));
    ASSERT_TRUE(server.read(20 + 16 + 10));  // pixel format, encodings, the first request
    ASSERT_TRUE(server.send(UpdateBuilder(1, true).solid(0, 0, 960, 540, 0x204060).bytes()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(app->picture() && app->picture()->rgb_at(0, 0) == 0x204060) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      window->paint();  // takes the snapshot first, as the window's loop does
    }
    ASSERT_TRUE(app->picture());
    ASSERT_EQ(app->picture()->rgb_at(0, 0), 0x204060u);
  }
  Point inside(double fx, double fy) const {
    const Rect r = *app->picture_rect();
    return {r.x + r.w * fx, r.y + r.h * fy};
  }
  bool key(KeyEvent event) { return window->send(event); }

  ScriptedServer server;
  doc::ConnectionProfile profile;
  kivo::doc::Document document;
  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  std::unique_ptr<RemoteApp> app;
  std::unique_ptr<kivo::ui::offscreen::OffscreenWindow> window;
};

TEST_F(VncSessionTest, ThePictureIsShownWithItsViewButtons) {
  connect();
  const auto tree = window->access_tree();
  ASSERT_NE(tree.find("remote.session.scale"), nullptr);
  EXPECT_EQ(tree.find("remote.session.scale")->value, "Scale: Fit");
  EXPECT_EQ(tree.find("remote.session.fullscreen")->label, "Enter fullscreen");
  EXPECT_NE(tree.find("remote.session.surface")->description.find("960 × 540, scaled to fit"), std::string::npos);
  // Scaled to fit the surface below the header, centred.
  const Rect surface = app->session_surface();
  const Rect shown = *app->picture_rect();
  EXPECT_NEAR(shown.w, std::min(surface.w, surface.h * 960 / 540), 1e-6);
  EXPECT_NEAR(shown.x + shown.w / 2, surface.x + surface.w / 2, 1e-6);

  app->update(msg::ToggleScale{}, document);
  app->update(msg::ToggleFullscreen{}, document);
  window->paint();
  EXPECT_EQ(window->access_tree().find("remote.session.scale")->value, "Scale: 1:1");
  EXPECT_EQ(window->access_tree().find("remote.session.fullscreen")->label, "Exit fullscreen");
  EXPECT_EQ(app->session_surface().y, 0);
  EXPECT_EQ(app->picture_rect()->w, 960);
}

TEST_F(VncSessionTest, PointerAndKeysReachTheDesktopOnlyWhereTheyShould) {
  connect();
  // A move onto the picture: its framebuffer pixel; on its right edge: nothing.
  window->send(kivo::ui::PointerMoved{inside(0.5, 0.25)});
  auto got = next_input(server);
  ASSERT_EQ(got.kind, Received::Kind::Pointer);
  EXPECT_EQ(got.x, 480);
  EXPECT_EQ(got.y, 135);
  const Rect r = *app->picture_rect();
  window->send(kivo::ui::PointerMoved{{r.right(), r.y + 10}});
  EXPECT_EQ(next_input(server, 300).kind, Received::Kind::Nothing);

  // A press and release on the picture carry the button mask.
  window->send(kivo::ui::PointerMoved{inside(0.1, 0.1)});
  ASSERT_EQ(next_input(server).kind, Received::Kind::Pointer);
  EXPECT_TRUE(window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, true, inside(0.1, 0.1)}));
  EXPECT_EQ(next_input(server).buttons, 1);
  EXPECT_TRUE(window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, false, inside(0.1, 0.1)}));
  EXPECT_EQ(next_input(server).buttons, 0);

  // Control-N belongs to the desktop: Control, n, n, Control; the form does not open.
  EXPECT_TRUE(key({.key = Key::character("n"), .code = "KeyN", .modifiers = {.control = true}}));
  for (const auto& [down, keysym] : {std::pair{true, 0xFFE3u}, {true, 0x6Eu}, {false, 0x6Eu}, {false, 0xFFE3u}}) {
    got = next_input(server);
    EXPECT_EQ(got.kind, Received::Kind::Key);
    EXPECT_EQ(got.down, down);
    EXPECT_EQ(got.keysym, keysym);
  }
  EXPECT_TRUE(std::holds_alternative<screen::Session>(app->screen()));
  // Escape in full screen leaves it and sends nothing; the next one reaches the desktop.
  app->update(msg::ToggleFullscreen{}, document);
  EXPECT_TRUE(key({.key = Key::named("Escape"), .code = "Escape"}));
  EXPECT_FALSE(app->fullscreen());
  EXPECT_EQ(next_input(server, 300).kind, Received::Kind::Nothing);
  EXPECT_TRUE(key({.key = Key::named("Escape"), .code = "Escape"}));
  got = next_input(server);
  EXPECT_EQ(got.keysym, 0xFF1Bu);
  EXPECT_TRUE(next_input(server).kind == Received::Kind::Key);  // its release

  // With a sheet open over the session, nothing reaches the desktop.
  app->update(msg::RequestDelete{profile.id}, document);
  ASSERT_TRUE(app->confirmation_pending());
  window->send(kivo::ui::PointerMoved{inside(0.5, 0.5)});
  window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, true, inside(0.5, 0.5)});
  key({.key = Key::character("x"), .code = "KeyX", .text = "x"});
  EXPECT_EQ(next_input(server, 300).kind, Received::Kind::Nothing);
  app->update(msg::CancelPending{}, document);

  // Control+Shift+N opens the form even here.
  EXPECT_TRUE(key({.key = Key::character("N"), .code = "KeyN", .modifiers = {.control = true, .shift = true}}));
  EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
}

}  // namespace
}  // namespace remote::app
