// One SSH connection end to end in the real window: select, connect with confirmation,
// trust the host key, type into the terminal, read what it shows, leave with Control-W.
// A real OpenSSH server on loopback; keyboard and mouse from xdotool; state read back
// through the automation endpoint.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kivo/base/uuid.h"
#include "remote_program.h"
#include "sshd.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SshRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start";
    std::filesystem::create_directories(home / "sshd");
    sshd.emplace(home / "sshd");
    const auto started = sshd->start();
    ASSERT_TRUE(started.empty()) << started;
    key = make_key(home.path(), "id_ed25519", "ed25519");
    sshd->authorize(key);
    remote.emplace(*xvfb, home.path(), Environment{{"REMOTE_SSH_KEY", key.string()}});
    window = remote->wait_for_window();
    ASSERT_TRUE(window)
        << log() << thread_stacks(remote->process().pid());
    ASSERT_TRUE(remote->wait_until_ready()) << log();
    ASSERT_TRUE(remote->dispatch({{"UpsertConnection",
                                   {{"id", profile.to_string()}, {"name", "Loopback shell"}, {"host", "127.0.0.1"},
                                    {"port", sshd->port()}, {"user", current_user()}, {"kind", "Ssh"},
                                    {"auth", "PublicKey"}, {"group", "test"}}}}));
    xdo({"windowfocus", "--sync", std::to_string(*window)});
  }

  void xdo(const std::vector<std::string>& args) const {
    ASSERT_TRUE(remote->xdo(args)) << "xdotool " << args[0] << " failed";
  }
  std::optional<json> await(const std::string& id, const std::function<bool(const json&)>& check) const {
    return remote->await(id, check);
  }
  void click(const json& element) const { ASSERT_TRUE(remote->click(element)) << element.dump(); }
  json tree() const { return remote->tree(); }
  std::string log() const { return remote->log(); }

  // Connects through automation and trusts the key, up to the shell's prompt.
  void connect_trusted() {
    const std::string id = profile.to_string();
    ASSERT_FALSE(remote->ctl({"invoke", "remote.connection:" + id, "connect", "--wait"}));
    ASSERT_TRUE(remote->ctl({"invoke", "remote.session:" + id, "trust-host-key", "--wait"})) << log();
    ASSERT_TRUE(await("remote.session.surface", [](const json& n) { return n.value("value", "").find("#") != std::string::npos; }))
        << tree().dump(1) << log();
  }
  // Types a command into the window and waits for a line of its output.
  bool run(const std::string& command, const std::string& line) {
    xdo({"type", "--delay", "20", command});
    xdo({"key", "Return"});
    return await("remote.session.surface",
                 [&](const json& n) { return has_line(n.value("value", std::string()), line); })
        .has_value();
  }
  std::string surface_text() const {
    const json now = tree();
    const auto* surface = find_element(now, "remote.session.surface");
    return surface != nullptr ? surface->value("value", "") : "";
  }

  std::optional<Xvfb> xvfb;
  TempDir home;
  std::optional<Sshd> sshd;
  std::filesystem::path key;
  kivo::Uuid profile = kivo::Uuid::new_v4();
  std::optional<RemoteProgram> remote;
  std::optional<unsigned long> window;
};

TEST_F(SshRoadTest, ConnectTrustTypeReadAndLeave) {
  const std::string id = "remote.connection:" + profile.to_string();
  // Select the profile with the mouse, then Enter asks to connect.
  const auto row = await(id + ":select", [](const json&) { return true; });
  ASSERT_TRUE(row) << log();
  click(*row);
  ASSERT_TRUE(await(id + ":select", [](const json& n) { return n.value("selected", false); }));
  xdo({"key", "Return"});
  const auto sheet = await("remote.confirmation", [](const json& n) { return n["label"] == "Connect to Loopback shell?"; });
  ASSERT_TRUE(sheet);
  xdo({"key", "Return"});

  // The first handshake stops at the unknown host key, before any authentication.
  const std::string expected_failure = "Connection failed: SSH host key for 127.0.0.1:" + std::to_string(sshd->port()) +
                                       " needs explicit trust: ssh-ed25519 " + sshd->host_key_fingerprint();
  ASSERT_TRUE(await("remote.session.status", [&](const json& n) { return n["label"] == expected_failure; }))
      << tree().dump(1) << log();
  EXPECT_EQ(sshd->log().find("userauth-request"), std::string::npos);
  const auto trust = await(id + ":trust-host-key", [](const json&) { return true; });
  ASSERT_TRUE(trust);
  click(*trust);
  const auto confirm = await("remote.confirmation.confirm", [](const json& n) { return n["label"] == "Trust key"; });
  ASSERT_TRUE(confirm);
  click(*confirm);

  // Trusted now: the shell's prompt arrives in the terminal.
  ASSERT_TRUE(await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; })) << log();
  ASSERT_TRUE(await("remote.session.surface", [](const json& n) { return shows_prompt(n.value("value", "")); }))
      << tree().dump(1) << log();
  xdo({"type", "--delay", "30", "echo hello"});
  xdo({"key", "Return"});
  // The command's output: a line that is just "hello", not the echoed command line.
  const auto surface = await("remote.session.surface", [&](const json& n) {
    return has_line(n.value("value", std::string()), "hello");
  });
  ASSERT_TRUE(surface) << tree().dump(1);

  // The screenshot shows the terminal: its dark ground with light text on it.
  const auto shot = home / "terminal.png";
  ASSERT_TRUE(remote->ctl({"screenshot", shot.string()}));
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
      cairo_image_surface_create_from_png(shot.c_str()), &cairo_surface_destroy);
  ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
  ASSERT_GE(cairo_image_surface_get_width(image.get()), 600);
  ASSERT_GE(cairo_image_surface_get_height(image.get()), 400);
  const int stride = cairo_image_surface_get_stride(image.get());
  const unsigned char* data = cairo_image_surface_get_data(image.get());
  int ground = 0;
  int text = 0;
  // The terminal's first rows, under the 48 px header bar and to the right of the rail.
  for (int y = 60; y < 400; ++y) {
    for (int x = 70; x < 600; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      if ((pixel & 0xffffff) == 0x0b0d12) ++ground;
      if (((pixel >> 16) & 0xff) > 0xa0 && ((pixel >> 8) & 0xff) > 0xa0) ++text;
    }
  }
  EXPECT_GT(ground, 50000);
  EXPECT_GT(text, 50);

  // Control-W belongs to the shell: it deletes the word before the cursor.
  xdo({"type", "--delay", "30", "echo kept dropped"});
  xdo({"key", "ctrl+w"});
  xdo({"key", "Return"});
  EXPECT_TRUE(await("remote.session.surface", [&](const json& n) {
    return has_line(n.value("value", std::string()), "kept");
  })) << tree().dump(1);
  EXPECT_TRUE(await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }));

  // The list leaves the session running; asking to connect the same profile shows that
  // session again, its shell as it was, with nothing asked and no second login.
  const auto list = await("remote.nav.list", [](const json&) { return true; });
  ASSERT_TRUE(list);
  click(*list);
  ASSERT_TRUE(await("remote.list", [](const json&) { return true; }));
  xdo({"key", "Return"});
  EXPECT_TRUE(await("remote.session.surface", [&](const json& n) {
    return has_line(n.value("value", std::string()), "kept");
  })) << tree().dump(1);
  EXPECT_EQ(find_element(tree(), "remote.confirmation"), nullptr);
  const std::string server_log = sshd->log();
  const std::size_t first_login = server_log.find("Accepted publickey");
  ASSERT_NE(first_login, std::string::npos);
  EXPECT_EQ(server_log.find("Accepted publickey", first_login + 1), std::string::npos) << "a second login";

  // Control+Shift+W asks, then ends the session and the list returns; the server sees the client
  // leave.
  xdo({"key", "ctrl+shift+w"});
  ASSERT_TRUE(await("remote.confirmation", [](const json&) { return true; })) << tree().dump(1);
  xdo({"key", "Return"});
  ASSERT_TRUE(await("remote.list", [](const json&) { return true; }));
  EXPECT_TRUE(sshd->wait_for_log("Received disconnect", 10s)) << sshd->log();
}

TEST_F(SshRoadTest, TheGridFollowsTheWindowAndFullScreenProgramsRun) {
  connect_trusted();
  // 1280 × 800 less the rail, the tabs and the header: 140 columns, 32 rows of 8.4 × 21.
  EXPECT_TRUE(run("stty size", "32 140")) << surface_text();
  // The server hears of a new size with nothing typed or printed after it, as an idle vim
  // needs; the server's log is read, since asking the program would wake it.
  auto window_changes = [&] {
    const std::string log = sshd->log();
    std::size_t count = 0;
    for (std::size_t at = log.find("request window-change"); at != std::string::npos;
         at = log.find("request window-change", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t changes_before = window_changes();
  xdo({"windowsize", "--sync", std::to_string(*window), "900", "600"});
  bool heard = false;
  for (int tries = 0; tries < 50 && !heard; ++tries) {
    std::this_thread::sleep_for(100ms);
    heard = window_changes() > changes_before;
  }
  EXPECT_TRUE(heard) << "no window-change request after the window was made smaller";
  EXPECT_TRUE(run("stty size", "22 95")) << surface_text();

  // vim draws on the alternate screen; quitting it gives the shell's screen back as it was.
  ASSERT_TRUE(run("clear; echo before-vim", "before-vim"));
  const std::string before = surface_text();
  xdo({"type", "--delay", "20", "vim -u NONE -N"});
  xdo({"key", "Return"});
  ASSERT_TRUE(await("remote.session.surface", [](const json& n) {
    return n.value("value", "").find("~") != std::string::npos;
  })) << surface_text();
  xdo({"type", "--delay", "20", ":q"});
  xdo({"key", "Return"});
  EXPECT_TRUE(await("remote.session.surface", [&](const json& n) {
    const std::string now = n.value("value", "");
    return now.find("vim -u NONE -N") != std::string::npos && now.find("~\n~") == std::string::npos;
  })) << surface_text();
  EXPECT_EQ(surface_text().substr(0, before.size() - 1), before.substr(0, before.size() - 1));
}

TEST_F(SshRoadTest, HistorySelectionCopyAndPaste) {
  connect_trusted();
  ASSERT_TRUE(run("clear; seq 1 200", "200"));
  // The wheel scrolls back into the history; a key brings the prompt back.
  const auto surface = await("remote.session.surface", [](const json& n) { return n.contains("bounds"); });
  ASSERT_TRUE(surface);
  ASSERT_TRUE(remote->point_at(*surface));
  for (int i = 0; i < 30; ++i) xdo({"click", "4"});
  EXPECT_TRUE(await("remote.session.surface", [](const json& n) { return has_line(n.value("value", ""), "100"); }))
      << surface_text();
  EXPECT_FALSE(has_line(surface_text(), "200"));
  xdo({"key", "End"});
  EXPECT_TRUE(await("remote.session.surface", [](const json& n) { return has_line(n.value("value", ""), "200"); }));

  // A double click selects a word; Control+Shift+C puts it on the clipboard.
  ASSERT_TRUE(run("clear; echo copy-me-please", "copy-me-please"));
  // After clear, the output is the grid's first row.
  const auto& b = (*surface)["bounds"];
  const int x = static_cast<int>(b["x"].get<double>() + 16 + 8.4 * 3);
  const int y = static_cast<int>(b["y"].get<double>() + 16 + 10);
  xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  xdo({"click", "--repeat", "2", "--delay", "80", "1"});
  xdo({"key", "ctrl+shift+c"});
  std::optional<std::string> copied;
  EXPECT_TRUE(eventually(
      [&] {
        copied = run_output({"xclip", "-o", "-selection", "clipboard"}, 5s, {{"DISPLAY", xvfb->display()}});
        return copied && *copied == "copy-me-please";
      },
      5s))
      << copied.value_or("(xclip failed)");

  // What the clipboard holds is pasted into the shell with Control+Shift+V.
  // xclip stays on as the selection's owner: its output goes nowhere, so it does not hold ours.
  ASSERT_TRUE(run_output({"sh", "-c", "printf %s 'echo pasted-$((6*7))' | xclip -i -selection clipboard >/dev/null 2>&1"},
                         10s, {{"DISPLAY", xvfb->display()}}));
  xdo({"key", "ctrl+shift+v"});
  xdo({"key", "Return"});
  EXPECT_TRUE(await("remote.session.surface", [](const json& n) { return has_line(n.value("value", ""), "pasted-42"); }))
      << surface_text();
}

}  // namespace
}  // namespace remote::test
