// The connection form and the session screen rendered offscreen and compared with
// reviewed images, plus what those screens offer to pointer and accessibility input.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app/remote_app.h"
#include "fixtures.h"
#include "golden.h"
#include "kivo/testing/scoped_env.h"
#include "kivo/doc/document.h"
#include "kivo/ui/offscreen.h"
#include "ssh/known_hosts.h"
#include "vt/terminal_screen.h"

namespace remote::test {
namespace {

using app::RemoteApp;
using kivo::ui::a11y::SemanticActionKind;
using kivo::ui::offscreen::OffscreenWindow;
namespace msg = app::msg;

// Looks up a fixture profile by position. The list is built once, on the first call, and kept for
// the rest of the process. at() throws std::out_of_range if the index is past its end.
const doc::ConnectionProfile& fixture(std::size_t index) {
  static const auto profiles = fixture_profiles();
  return profiles.at(index);
}
// These accessors pick profiles by fixed positions 0, 2, 3 and 8, so reordering fixture_profiles
// changes which profile every state below renders.
const doc::ConnectionProfile& build_box() { return fixture(0); }
const doc::ConnectionProfile& office_nas() { return fixture(2); }
const doc::ConnectionProfile& win_workstation() { return fixture(3); }
const doc::ConnectionProfile& render_farm() { return fixture(8); }

// Three devices for the Kivo form. The third has a name too long for a row and false in its last
// field, unlike the other two, so both values of that field get drawn.
std::vector<app::DiscoveredDevice> fixture_devices() {
  return {
      {"Studio Node", endpoint(1), true},
      {"Workshop Laptop", endpoint(2), true},
      {"Field tablet in the north warehouse loading bay", endpoint(3), false},
  };
}

// Two host keys of one type with different fingerprints. show_failed_with combines them into the
// needs-trust case (observed only) and the changed case (pinned, then observed).
const ssh::HostKeyIdentity kObservedKey{"ssh-ed25519", "SHA256:Xq3vPp0dU2n8k1J7cRw4mF9sLhT6yB5eAaZ0oQiN3gE"};
const ssh::HostKeyIdentity kPinnedKey{"ssh-ed25519", "SHA256:7bWk2TtLrV9mC4pQ1xZ8nH6sJ3fD5gY0eRaUoIiK2lM"};

// Longer than the card has room for: it is cut there, and read whole from the tree.
const std::string kLongFailure =
    "connect: could not reach render-controller.internal.example.net:22 (10.44.0.17): No route to host after "
    "three attempts of 10 s each; the last resolver answer came from 10.44.0.2 and was cached for 300 s, so a "
    "changed address is not picked up until the cache entry expires or the resolver is restarted by hand";

// Shows a session of Build Box whose handshake met `check`.
void show_failed_with(RemoteApp& app, ssh::HostKeyCheck check) {
  const auto& p = build_box();
  // Only a Changed check maps to HostKeyChanged. Every other alternative, NeedsTrust in these
  // states, is reported as HostKeyUnknown.
  const auto kind = std::holds_alternative<ssh::Changed>(check) ? session::FailureKind::HostKeyChanged
                                                               : session::FailureKind::HostKeyUnknown;
  // The failure text is built from Build Box's host and port, so the status and the trust sheet
  // name that endpoint.
  app.show_preview(p.id, session::Failed{ssh::host_key_message(check, p.host, p.port), kind},
                   {.observation = std::move(check)});
}

// A remote desktop of 1440 × 900: a gradient wallpaper, a panel, two windows and a dialog.
kivo::ui::Picture desktop_picture() {
  // Width and height are fixed so the 1:1 scale states show a picture larger than the 1280 × 800
  // window.
  constexpr int w = 1440;
  constexpr int h = 900;
  // Packed RGBA rows with four bytes per pixel: 1440 × 900 × 4 = 5,184,000 bytes. The size_t cast
  // keeps the product out of int arithmetic.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  // Fills the half-open rectangle [x0, x1) × [y0, y1) with an opaque 0xRRGGBB colour. Nothing is
  // clipped, so every call must stay inside 1440 × 900.
  auto fill = [&](int x0, int y0, int x1, int y1, std::uint32_t rgb) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // Pixel (x, y) starts at byte (y·w + x)·4. For example, (2, 1) is at (1440 + 2)·4 = 5768.
        auto* p = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        // Red comes from bits 16–23, green from bits 8–15 and blue from bits 0–7. Each cast keeps
        // only the low byte.
        p[0] = static_cast<std::uint8_t>(rgb >> 16);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb);
        p[3] = 0xff;
      }
    }
  };
  // The wallpaper is drawn one row at a time. The shade runs from 40 at the top to 99 at y = 899
  // (60·899/900 truncates to 59). Each row is red shade/2, green shade and blue shade+60, so the
  // top row is 0x142864.
  for (int y = 0; y < h; ++y) {
    const auto shade = static_cast<std::uint32_t>(40 + 60 * y / h);
    fill(0, y, w, y + 1, (shade / 2) << 16 | shade << 8 | (shade + 60));
  }
  // Painted back to front: a 28-pixel panel, a window and its title bar, a second overlapping
  // window and its bar, and finally a dialog over both. Later fills cover earlier ones.
  fill(0, 0, w, 28, 0x1f2430);
  fill(120, 110, 820, 560, 0xf4f4f2);
  fill(120, 110, 820, 140, 0x3b4252);
  fill(600, 300, 1300, 780, 0xe8eef6);
  fill(600, 300, 1300, 330, 0x2e5c8a);
  for (int line = 0; line < 12; ++line) fill(630, 360 + line * 30, 630 + 400 + (line * 37) % 200, 372 + line * 30, 0x8a94a6);
  fill(520, 380, 920, 560, 0xffffff);
  fill(520, 380, 920, 404, 0xb04a3a);
  // The stride is w·4 because the rows carry no padding.
  return *kivo::ui::Picture::from_rgba(w, h, rgba, w * 4);
}

// A shell session with prompts, coloured listings, a service status and log lines.
vt::TerminalScreen shell_screen() {
  // An 80 × 24 screen fed a single string. Every line ends in \r\n, so the next one starts at
  // column 0. The same SGR-styled prompt opens each command, and a bare prompt at the end leaves
  // the cursor after it.
  vt::TerminalScreen screen(80, 24);
  const std::string prompt = "\x1b[1;32madmin@build\x1b[0m:\x1b[1;34m~\x1b[0m$ ";
  screen.feed(
      "Linux build 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64\r\n"
      "Last login: Tue Mar  4 09:12:44 2025 from 10.0.0.5\r\n" +
      prompt +
      "uptime\r\n"
      " 09:14:02 up 41 days,  3:07,  2 users,  load average: 0.42, 0.51, 0.48\r\n" +
      prompt +
      "ls /srv\r\n"
      "\x1b[1;34mbackups\x1b[0m  \x1b[1;34mbuilds\x1b[0m  \x1b[1;32mdeploy.sh\x1b[0m  \x1b[1;34mlogs\x1b[0m  "
      "README.txt  \x1b[1;36mcurrent\x1b[0m -> \x1b[1;34mreleases/2025-03-03\x1b[0m\r\n" +
      prompt +
      "systemctl status nginx --no-pager | head -3\r\n"
      "\x1b[32m●\x1b[0m nginx.service - A high performance web server\r\n"
      "     Loaded: loaded (/lib/systemd/system/nginx.service; \x1b[32menabled\x1b[0m)\r\n"
      "     Active: \x1b[1;32mactive (running)\x1b[0m since Mon 2025-01-20 06:02:11 UTC; 6 weeks ago\r\n" +
      prompt +
      "journalctl -p warning -n 3 --no-pager\r\n"
      "\x1b[90mMar 04 08:59:10\x1b[0m build kernel: \x1b[33mWARNING: CPU: 3 PID: 1123 at mm/page_alloc.c\x1b[0m\r\n"
      "\x1b[90mMar 04 09:01:44\x1b[0m build sshd[2231]: \x1b[1;31merror: maximum authentication attempts\x1b[0m\r\n"
      "\x1b[90mMar 04 09:02:05\x1b[0m build systemd[1]: \x1b[96mbackup.timer\x1b[0m: Triggering backup.service\r\n" +
      prompt);
  return screen;
}

// Wide characters among narrow ones, with the cursor on one: each takes two cells and the text
// after it stays on the grid. The pinned faces have no glyphs for most of them, so they draw as
// boxes, which still shows where each one sits.
vt::TerminalScreen wide_screen() {
  // The prompt is 15 visible cells and "echo " adds 5, so the full-width A, B and C fill cells
  // 20–25. ESC[4D moves the cursor from 26 back to 22, the left half of B. Each row between the
  // bars is 12 cells when the wide characters take two, so its closing bar lines up with the 0–9
  // row.
  vt::TerminalScreen screen(80, 24);
  const std::string prompt = "\x1b[1;32madmin@build\x1b[0m:\x1b[1;34m~\x1b[0m$ ";
  screen.feed(prompt + "cat notes.txt\r\n" +
              "|0123456789|\r\n"
              "|\uff21\uff22\uff23\uff24\uff25|\r\n"
              "|\U0001F600\U0001F389 ok \u2713 |\r\n"
              "|\x1b[7m\uff21\uff22\x1b[0m \x1b[31m\U0001F600\x1b[0m 45|\r\n" +
              prompt + "echo \uff21\uff22\uff23\x1b[4D");
  return screen;
}

// A named screen state. The Rig passes devices to RemoteApp when it builds it, and runs setup
// after a first paint, so hit regions already exist.
struct State {
  std::string name;
  std::vector<app::DiscoveredDevice> devices;
  std::function<void(RemoteApp&, OffscreenWindow&, kivo::doc::Document&)> setup;
};

// The centre of the last painted region carrying a message of type M.
template <class M>
std::optional<kivo::ui::Point> region_centre(const RemoteApp& app) {
  // Walks the hit regions from the back, so the last painted region carrying an M wins. For
  // example, a rect at x 100, width 50 gives centre x 125.
  const auto& regions = app.hit_regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->message && std::holds_alternative<M>(*it->message)) {
      return kivo::ui::Point{it->rect.x + it->rect.w / 2, it->rect.y + it->rect.h / 2};
    }
  }
  return std::nullopt;
}

template <class M>
void hover_region(RemoteApp& app, OffscreenWindow& window) {
  // Paints first so the hit regions describe the state after setup's updates. ASSERT_TRUE returns
  // only from this helper, so the setup carries on after a failure, which gtest still records.
  window.paint();
  const auto centre = region_centre<M>(app);
  ASSERT_TRUE(centre.has_value());
  hover(window, centre->x, centre->y);
}

// Each name doubles as the golden image name and the key for state_named, which returns the first
// match. A duplicate name would leave the later entry unreachable by name.
const State kStates[] = {
    {"form-new", {},
     [](RemoteApp& app, auto& window, auto& doc) {
       app.update(msg::OpenNewForm{}, doc);
       hover_region<msg::SaveForm>(app, window);
     }},
    {"form-kivo-devices", fixture_devices(),
     [](RemoteApp& app, auto& window, auto& doc) {
       app.update(msg::OpenNewForm{}, doc);
       // The first device is picked. The hover then lands 40, 10 pixels into the row whose region
       // carries PickDevice{1}, the second device.
       app.update(msg::PickDevice{0}, doc);
       window.paint();
       // Over the second device's row.
       const auto& regions = app.hit_regions();
       const auto second = std::find_if(regions.begin(), regions.end(), [](const app::HitRegion& r) {
         return r.message == app::AppMessage(msg::PickDevice{1});
       });
       ASSERT_NE(second, regions.end());
       hover(window, second->rect.x + 40, second->rect.y + 10);
     }},
    {"form-edit-rdp", {},
     [](RemoteApp& app, auto& window, auto& doc) {
       app.update(msg::OpenEditForm{win_workstation().id}, doc);
       hover_region<msg::RequestDelete>(app, window);
     }},
    {"form-problems", {},
     [](RemoteApp& app, auto& window, auto& doc) {
       app.update(msg::OpenNewForm{}, doc);
       // Port 0 and device-identity auth on a new SSH form, then a save, so the form shows its
       // problems. The window is not needed here.
       app.set_field_text(app::kPortField, "0");
       app.update(msg::SetAuth{doc::ConnectionAuth::DeviceIdentity}, doc);
       app.update(msg::SaveForm{}, doc);
       (void)window;
     }},
    {"form-vnc-filled", {},
     [](RemoteApp& app, auto&, auto& doc) {
       app.update(msg::OpenEditForm{office_nas().id}, doc);
       // Focus on the host field puts the focused look of a filled field into the image.
       app.update(msg::FocusField{app::kHostField}, doc);
     }},
    {"session-connecting", {},
     [](RemoteApp& app, auto&, auto&) {
       app.show_preview(build_box().id, session::Connecting{});
     }},
    {"session-failed-retry", {},
     [](RemoteApp& app, auto& window, auto&) {
       // The long failure is cut on the card. SessionScreenTest checks that the status label still
       // holds all of it.
       app.show_preview(render_farm().id,
                        session::Failed{kLongFailure, session::FailureKind::Unreachable});
       hover_region<msg::RequestRetry>(app, window);
     }},
    {"session-failed-trust", {},
     [](RemoteApp& app, auto&, auto&) { show_failed_with(app, ssh::NeedsTrust{kObservedKey}); }},
    {"session-failed-changed", {},
     [](RemoteApp& app, auto&, auto&) {
       show_failed_with(app, ssh::Changed{kPinnedKey, kObservedKey});
     }},
    {"session-unavailable-rdp", {},
     [](RemoteApp& app, auto&, auto&) { app.open_session(win_workstation().id); }},
    {"session-ended", {},
     [](RemoteApp& app, auto& window, auto&) {
       app.show_preview(office_nas().id, session::Ended{});
       hover_region<msg::Disconnect>(app, window);
     }},
    {"session-connected", {},
     [](RemoteApp& app, auto& window, auto&) {
       app.show_preview(build_box().id, session::Connected{}, {.terminal = shell_screen()});
       hover_region<msg::Disconnect>(app, window);
     }},
    {"session-tabs", {},
     [](RemoteApp& app, auto& window, auto&) {
       // Three previews in turn leave three tabs in three statuses, the last one shown. The hover
       // goes to the last painted close button.
       app.show_preview(office_nas().id, session::Connecting{});
       app.show_preview(render_farm().id, session::Failed{kLongFailure, session::FailureKind::Unreachable});
       app.show_preview(build_box().id, session::Connected{}, {.terminal = shell_screen()});
       hover_region<msg::CloseSession>(app, window);
     }},
    {"session-connected-wide", {},
     [](RemoteApp& app, auto&, auto&) {
       app.show_preview(build_box().id, session::Connected{}, {.terminal = wide_screen()});
     }},
    {"session-connected-fullscreen", {},
     [](RemoteApp& app, auto&, auto& doc) {
       app.show_preview(build_box().id, session::Connected{}, {.terminal = shell_screen()});
       // The fullscreen toggle comes after the preview, so it applies to the shown connected
       // session.
       app.update(msg::ToggleFullscreen{}, doc);
     }},
    {"session-vnc", {},
     [](RemoteApp& app, auto& window, auto&) {
       app.show_preview(office_nas().id, session::Connected{}, {.picture = desktop_picture()});
       hover_region<msg::ToggleScale>(app, window);
     }},
    {"session-vnc-waiting", {},
     [](RemoteApp& app, auto&, auto&) {
       // Connected with no picture yet, for the waiting look of a VNC session.
       app.show_preview(office_nas().id, session::Connected{});
     }},
    {"session-vnc-1to1-fullscreen", {},
     [](RemoteApp& app, auto&, auto& doc) {
       app.show_preview(office_nas().id, session::Connected{}, {.picture = desktop_picture()});
       // The scale is toggled before fullscreen, so the image shows the 1:1 picture without window
       // chrome.
       app.update(msg::ToggleScale{}, doc);
       app.update(msg::ToggleFullscreen{}, doc);
     }},
    {"sheet-connect", {},
     [](RemoteApp& app, auto&, auto& doc) { app.update(msg::RequestConnect{build_box().id}, doc); }},
    {"sheet-delete", {},
     [](RemoteApp& app, auto&, auto& doc) {
       app.update(msg::OpenEditForm{win_workstation().id}, doc);
       app.update(msg::RequestDelete{win_workstation().id}, doc);
     }},
    {"sheet-trust", {},
     [](RemoteApp& app, auto&, auto& doc) {
       show_failed_with(app, ssh::NeedsTrust{kObservedKey});
       // shown_session() is dereferenced here because show_failed_with has just opened a session.
       app.update(msg::RequestTrustHostKey{*app.shown_session()}, doc);
     }},
    {"sheet-forget", {},
     [](RemoteApp& app, auto&, auto& doc) {
       show_failed_with(app, ssh::Changed{kPinnedKey, kObservedKey});
       app.update(msg::RequestForgetHostKey{*app.shown_session()}, doc);
     }},
    {"notice-cancelled", {},
     [](RemoteApp& app, auto&, auto& doc) {
       show_failed_with(app, ssh::NeedsTrust{kObservedKey});
       app.update(msg::RequestTrustHostKey{*app.shown_session()}, doc);
       // Cancelling the pending trust request leaves the cancelled notice on the failed session.
       app.update(msg::CancelPending{}, doc);
     }},
};

// state points into kStates, which has static storage, so the pointer outlives every parameterised
// test.
struct StateRender {
  const State* state;
  int width;
  std::string name;
};

// Each state yields two renders: 1280 wide under its own name, and 600 wide with a "-narrow"
// suffix.
std::vector<StateRender> renders() {
  std::vector<StateRender> out;
  for (const auto& state : kStates) {
    out.push_back({&state, 1280, state.name});
    out.push_back({&state, 600, state.name + "-narrow"});
  }
  return out;
}


struct Rig {
  // Paints once before setup so setup finds hit regions and layout, then again so the frame
  // reflects what setup did. With no setup, the app is rendered as it starts.
  explicit Rig(const State& state, int width = 1280)
      : app(fixture_profiles(), state.devices), window(app, width, 800) {
    app.set_reduced_motion(true);
    window.set_document(&document);
    window.paint();
    if (state.setup) state.setup(app, window, document);
    window.paint();
  }
  // SSH and VNC count as granted, so the connect sheet can open.
  kivo::testing::ScopedEnv granted{"REMOTE_LIVE_SESSIONS", ""};
  // Members are built in declaration order, so REMOTE_LIVE_SESSIONS is already set when RemoteApp
  // is constructed. Because destruction runs in reverse, the variable is restored only after the
  // window and app are gone.
  RemoteApp app;
  kivo::doc::Document document;
  OffscreenWindow window;
};

// An unknown name fails the test but still returns the first state, so the caller keeps a usable
// reference instead of crashing.
const State& state_named(std::string_view name) {
  for (const auto& state : kStates) {
    if (state.name == name) return state;
  }
  ADD_FAILURE() << "no state " << name;
  return kStates[0];
}

class ScreensGoldenTest : public ::testing::TestWithParam<StateRender> {};

TEST_P(ScreensGoldenTest, MatchesTheReviewedImage) {
  const StateRender& r = GetParam();
  Rig rig(*r.state, r.width);
  expect_matches_golden(rig.window.frame(), r.name);
}

// gtest parameter names may not contain '-', so "session-vnc-narrow" becomes "session_vnc_narrow".
INSTANTIATE_TEST_SUITE_P(Screens, ScreensGoldenTest, ::testing::ValuesIn(renders()), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Which of the session screen's messages the last paint offers, by name.
std::set<std::string> session_buttons(const RemoteApp& app) {
  // A set, so a message painted in several regions counts once and paint order does not matter.
  // Messages of any other type are ignored.
  std::set<std::string> out;
  for (const auto& region : app.hit_regions()) {
    if (!region.message) continue;
    const auto& m = *region.message;
    if (std::holds_alternative<msg::RequestRetry>(m)) out.insert("retry");
    if (std::holds_alternative<msg::RequestTrustHostKey>(m)) out.insert("trust");
    if (std::holds_alternative<msg::RequestForgetHostKey>(m)) out.insert("forget");
    if (std::holds_alternative<msg::OpenEditForm>(m)) out.insert("edit");
    if (std::holds_alternative<msg::Disconnect>(m)) out.insert("back");
  }
  return out;
}

TEST(SessionScreenTest, EachStatusOffersItsButtonsAndTheTreeNamesThem) {
  struct Case {
    std::string_view state;
    std::set<std::string> buttons;
    std::string status;  // how the label begins
    std::vector<std::string> ids;  // besides heading and status
  };
  const std::string id = "remote.connection:" + build_box().id.to_string();
  const std::string rdp = "remote.connection:" + win_workstation().id.to_string();
  const std::string farm = "remote.connection:" + render_farm().id.to_string();
  // status is only the start of the label, and ids lists what must also be in the tree. In the
  // fullscreen case no button region is painted, yet the tree still names the Disconnect button,
  // as the check below requires.
  const Case cases[] = {
      {"session-connecting", {"back"}, "Connecting", {"remote.session.disconnect"}},
      {"session-ended", {"retry", "back"}, "Session ended", {"remote.session.disconnect", "remote.session.retry"}},
      {"session-failed-retry", {"retry", "back"}, "Connection failed: " + kLongFailure, {"remote.session.retry"}},
      {"session-failed-trust", {"trust", "back"}, "Connection failed: SSH host key for build.example.net:22 needs", {}},
      {"session-failed-changed", {"forget", "back"}, "Connection failed: SSH host key changed", {}},
      {"session-unavailable-rdp", {"edit", "back"}, "Not available: ", {rdp + ":edit"}},
      {"session-connected", {"back"}, "Connected", {"remote.session.surface"}},
      {"session-connected-fullscreen", {}, "Connected", {"remote.session.surface"}},
      {"session-vnc", {"back"}, "Connected", {"remote.session.surface", "remote.session.scale", "remote.session.fullscreen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    Rig rig(state_named(c.state));
    EXPECT_EQ(session_buttons(rig.app), c.buttons);
    const auto& tree = rig.window.access_tree();
    const auto* status = tree.find("remote.session.status");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->label.starts_with(c.status)) << status->label;
    for (const auto& wanted : c.ids) EXPECT_NE(tree.find(wanted), nullptr) << wanted;
    // Retry is replaced by the key button, never shown beside it.
    if (!c.buttons.contains("retry")) {
      EXPECT_EQ(tree.find("remote.session.retry"), nullptr);
    }
    const auto* back = tree.find("remote.session.disconnect");
    ASSERT_NE(back, nullptr);
    // Only the three connected cases have a status of exactly "Connected". Every other case
    // expects the button to read Close session.
    EXPECT_EQ(back->label, c.status == "Connected" ? "Disconnect" : "Close session");
  }
}

TEST(SessionScreenTest, TheSurfaceReadsWhatTheTerminalShows) {
  struct Case {
    std::string_view name;
    std::string output;
    std::string value;
    std::string cursor;
    std::optional<std::size_t> caret = std::nullopt;  // in characters
  };
  // Cursors are column,row. For example, 80 x's leave the cursor at column 80, one past the last.
  // 中 and 文 fill cells 0–3 and " ok" fills 4–6, so ESC[4D moves from 7 to 3, the right half of 文,
  // which is character 1.
  const Case cases[] = {
      {"empty terminal", "", "", "cursor 0,0"},
      {"colours and bold do not reach the text, trailing blanks and rows do not either",
       "\x1b[1;32muser@host\x1b[0m:~$ ls   \r\n\x1b[34mdir\x1b[0m  file\r\n\r\n", "user@host:~$ ls\ndir  file",
       "cursor 0,3"},
      {"blank rows between content stay, multi-byte characters are kept", "a\r\n\r\n\r\n  ● é ─", "a\n\n\n  ● é ─",
       "cursor 7,3"},
      {"a full row leaves the cursor past its last column", std::string(80, 'x'), std::string(80, 'x'),
       "cursor 80,0"},
      {"a wide character is one character in two cells, the cursor on its right half on it",
       "\u4e2d\u6587 ok\x1b[4D", "\u4e2d\u6587 ok", "cursor 3,0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    vt::TerminalScreen screen(80, 24);
    screen.feed(c.output);
    // The lambda captures screen by reference. That holds because it runs inside the Rig
    // constructor on the next line, while screen is alive.
    State state{"terminal", {}, [&](RemoteApp& app, auto&, auto&) {
                  app.show_preview(build_box().id, session::Connected{}, {.terminal = screen});
                }};
    Rig rig(state);
    const auto* surface = rig.window.access_tree().find("remote.session.surface");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->label, "Interactive SSH terminal");
    EXPECT_EQ(surface->value, c.value);
    EXPECT_TRUE(surface->description.starts_with("Keyboard and pointer input are sent to the remote machine"));
    // The cursor is read from the " · cursor X,Y · history " part of the description, so the
    // case's cursor must match it exactly.
    EXPECT_NE(surface->description.find(" · " + c.cursor + " · history "), std::string::npos) << surface->description;
    if (c.caret) {
      EXPECT_EQ(surface->caret, c.caret);
    }
  }
}

TEST(SessionScreenTest, AVanishedProfileLeavesOnlyItsNotice) {
  // The session's profile is deleted and the deletion confirmed. The app stays on the session
  // screen, which can then offer no buttons, only the notice.
  State state{"gone", {}, [](RemoteApp& app, auto&, auto& doc) {
                app.show_preview(win_workstation().id, session::Failed{"x"});
                app.update(msg::RequestDelete{win_workstation().id}, doc);
                app.update(msg::ConfirmPending{}, doc);
              }};
  Rig rig(state);
  ASSERT_TRUE(std::holds_alternative<app::screen::Session>(rig.app.screen()));
  EXPECT_TRUE(session_buttons(rig.app).empty());
  const auto& tree = rig.window.access_tree();
  EXPECT_EQ(tree.find("remote.session.heading")->label, "Remote session");
  EXPECT_EQ(tree.find("remote.session.status")->label, "Connection no longer exists.");
}

// Pixels close to the theme's danger colour.
long danger_pixels(const kivo::ui::FrameBuffer& frame) {
  // Counts pixels whose red, green and blue each lie within 39 of 0xf0, 0x61 and 0x6d, reading
  // pixel() as 0x..RRGGBB. For example, a red of 0xd0 passes (32 off), while 0xc8 does not (40
  // off).
  long count = 0;
  for (int y = 0; y < frame.height_px(); ++y) {
    for (int x = 0; x < frame.width_px(); ++x) {
      const std::uint32_t p = frame.pixel(x, y);
      const int r = static_cast<int>((p >> 16) & 0xff);
      const int g = static_cast<int>((p >> 8) & 0xff);
      const int b = static_cast<int>(p & 0xff);
      if (std::abs(r - 0xf0) < 40 && std::abs(g - 0x61) < 40 && std::abs(b - 0x6d) < 40) ++count;
    }
  }
  return count;
}

TEST(FormScreenTest, ProblemsReplaceTheHintInTheDangerColour) {
  struct Case {
    std::string_view name;
    std::function<void(RemoteApp&, kivo::doc::Document&)> act;
    std::string problems;  // the tree's value
    bool danger;
  };
  // Moving focus from the empty name field to the host field is enough to show the name problem,
  // with no save. A failed save joins every problem into one value.
  const Case cases[] = {
      {"untouched new form hints", [](RemoteApp&, auto&) {}, "", false},
      {"leaving the empty name shows its problem before any save",
       [](RemoteApp& app, auto& doc) { app.update(msg::FocusField{app::kHostField}, doc); }, "Name is required",
       true},
      {"a failed save shows every problem",
       [](RemoteApp& app, auto& doc) {
         app.update(msg::SetAuth{doc::ConnectionAuth::DeviceIdentity}, doc);
         app.update(msg::SaveForm{}, doc);
       },
       "Name is required. Host is required. SSH profiles support password or public-key authentication.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    State state{"form", {}, [&](RemoteApp& app, auto&, auto& doc) {
                  app.update(msg::OpenNewForm{}, doc);
                  c.act(app, doc);
                }};
    Rig rig(state);
    const auto* problems = rig.window.access_tree().find("remote.form.problems");
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->value, c.problems);
    // A new form has no Delete button, so red pixels can only come from the problems.
    EXPECT_EQ(danger_pixels(rig.window.frame()) > 40, c.danger);
  }
}

TEST(FormScreenTest, EachKindShowsItsControls) {
  struct Case {
    std::string_view name;
    std::function<void(RemoteApp&, kivo::doc::Document&)> open;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string rdp_delete = "remote.connection:" + win_workstation().id.to_string() + ":delete";
  // present and absent are checked separately, so an id in neither list goes unchecked for that
  // kind.
  const Case cases[] = {
      {"new SSH",
       [](RemoteApp& app, auto& doc) { app.update(msg::OpenNewForm{}, doc); },
       {"remote.kind:SSH", "remote.field:name", "remote.field:host", "remote.field:port", "remote.field:user",
        "remote.field:group", "remote.auth:password", "remote.auth:public-key", "remote.form.save",
        "remote.form.cancel"},
       {"remote.auth:device-identity", "remote.form.devices", "remote.form.legacy-rdp", rdp_delete}},
      {"VNC",
       [](RemoteApp& app, auto& doc) {
         app.update(msg::OpenNewForm{}, doc);
         app.update(msg::SetKind{doc::ConnectionKind::Vnc}, doc);
       },
       {"remote.field:port", "remote.field:group", "remote.auth:password"},
       {"remote.field:user", "remote.auth:public-key", "remote.form.kivo-authentication"}},
      {"Kivo device",
       [](RemoteApp& app, auto& doc) {
         app.update(msg::OpenNewForm{}, doc);
         app.update(msg::SetKind{doc::ConnectionKind::Kivo}, doc);
       },
       {"remote.form.devices", "remote.device:0", "remote.device:2", "remote.form.kivo-authentication",
        "remote.field:host"},
       {"remote.field:port", "remote.field:user", "remote.field:group", "remote.form.authentication"}},
      {"editing RDP",
       [](RemoteApp& app, auto& doc) { app.update(msg::OpenEditForm{win_workstation().id}, doc); },
       {"remote.form.legacy-rdp", rdp_delete, "remote.field:user"},
       {"remote.form.devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // fixture_devices is passed in every case, so the device list can only be absent because of
    // the form's kind, never because the list was empty.
    State state{"form", fixture_devices(), [&](RemoteApp& app, auto&, auto& doc) { c.open(app, doc); }};
    Rig rig(state);
    const auto& tree = rig.window.access_tree();
    for (const auto& id : c.present) EXPECT_NE(tree.find(id), nullptr) << id;
    for (const auto& id : c.absent) EXPECT_EQ(tree.find(id), nullptr) << id;
  }
  // The kind's segment and a picked device read as selected; RDP selects no segment.
  Rig kivo(state_named("form-kivo-devices"));
  // find() is dereferenced directly, so a missing id here crashes the test instead of failing it.
  EXPECT_TRUE(kivo.window.access_tree().find("remote.kind:Kivo")->selected);
  EXPECT_TRUE(kivo.window.access_tree().find("remote.device:0")->selected);
  EXPECT_FALSE(kivo.window.access_tree().find("remote.device:1")->selected);
  Rig rdp(state_named("form-edit-rdp"));
  for (const auto* id : {"remote.kind:SSH", "remote.kind:VNC", "remote.kind:Kivo"}) {
    EXPECT_FALSE(rdp.window.access_tree().find(id)->selected) << id;
  }
}

TEST(FormScreenTest, ClicksOnTheControlsChangeTheForm) {
  Rig rig(state_named("form-new"));
  // Repaints before each search so the regions reflect the form after the previous click. Only a
  // press is sent, with no release. ASSERT_NE returns only from the lambda.
  const auto click = [&](const app::AppMessage& message) {
    rig.window.paint();
    const auto& regions = rig.app.hit_regions();
    const auto it = std::find_if(regions.begin(), regions.end(), [&](const auto& r) { return r.message == message; });
    ASSERT_NE(it, regions.end());
    const kivo::ui::Point at{it->rect.x + 3, it->rect.y + 3};  // near a corner: the whole control takes it
    rig.window.send(kivo::ui::PointerButtonEvent{.button = kivo::ui::PointerButton::Primary, .pressed = true,
                                                 .position = at});
  };
  click(msg::SetAuth{doc::ConnectionAuth::PublicKey});
  EXPECT_EQ(rig.app.form().auth, doc::ConnectionAuth::PublicKey);
  click(msg::SetKind{doc::ConnectionKind::Vnc});
  EXPECT_EQ(rig.app.form().kind, doc::ConnectionKind::Vnc);
  // Switching from public key to VNC leaves the form on password auth.
  EXPECT_EQ(rig.app.form().auth, doc::ConnectionAuth::Password);
  click(msg::FocusField{app::kGroupField});
  EXPECT_EQ(rig.app.focused_field(), app::kGroupField);
  click(msg::CancelForm{});
  EXPECT_TRUE(std::holds_alternative<app::screen::List>(rig.app.screen()));
}

// Every action an element of these screens declares is one the application accepts.
TEST(ScreenAccessTest, DeclaredActionsAreAccepted) {
  // One Rig collects each state's bindings. Each action then runs on a fresh Rig, so an action
  // that closes or changes the screen cannot hide the next element. Every action is given "x" as
  // its argument.
  for (const auto* name : {"form-new", "form-kivo-devices", "form-edit-rdp", "form-vnc-filled",
                           "session-failed-retry", "session-unavailable-rdp", "session-connected"}) {
    SCOPED_TRACE(name);
    const auto& state = state_named(name);
    const auto bindings = kivo::ui::widget::semantic_action_bindings(Rig(state).window.access_tree());
    for (const auto& binding : bindings) {
      for (const auto kind : binding.actions) {
        Rig fresh(state);
        EXPECT_TRUE(fresh.window.semantic_action(binding.id, {kind, "x"}))
            << binding.id << " " << kivo::ui::a11y::action_name(kind);
      }
    }
  }
}

}  // namespace
}  // namespace remote::test
