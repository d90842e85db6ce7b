// A screen reader reads the real program: pyatspi on a private accessibility bus walks the
// window's accessible objects, reads rows, fields, dialogs, notices and the terminal, acts through
// the Action interface and hears focus move with Tab. A real OpenSSH server behind the terminal.
// And without an accessibility bus the program starts as it always did.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "accessibility.h"
#include "kivo/base/uuid.h"
#include "remote_program.h"
#include "sshd.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool has_state(const json& element, const std::string& state) {
  const auto& states = element["states"];
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::function<bool(const json&)> event(const std::string& type, const std::string& id, int detail1 = -1) {
  return [=](const json& e) {
    return e.value("type", "") == type && e.value("id", "") == id && (detail1 < 0 || e.value("detail1", -1) == detail1);
  };
}

// Every line the program wrote that is not from the framework's own diagnostics facility.
std::vector<std::string> foreign_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("WARNING") != std::string::npos || line.find("CRITICAL") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::size_t count_lines(const std::string& log, const std::string& part) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class ScreenReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start";
    bus = AccessibilityBus::start(home / "a11y", xvfb->display());
    ASSERT_TRUE(bus) << "the accessibility bus did not start: " << read_file(home / "a11y/launcher.log");
  }

  // The program leaves cleanly with a reader still there (sanitizer builds report at the exit).
  void TearDown() override {
    if (!remote) return;
    remote->process().stop();
    EXPECT_EQ(remote->process().wait(1s), 0) << remote->log();
  }

  void start_program(Environment extra = {}) {
    remote.emplace(*xvfb, home.path(), *bus, std::move(extra));
    window = remote->wait_for_window();
    ASSERT_TRUE(window) << remote->log();
    ASSERT_TRUE(remote->wait_until_ready()) << remote->log();
    start_reader();
  }

  void start_reader() {
    reader = AtspiReader::start(*bus, xvfb->display(), home.path());
    ASSERT_TRUE(reader) << "the reader did not start: " << read_file(home / "reader.log");
  }

  void add_profile(const kivo::Uuid& id, const std::string& name, const std::string& kind, std::uint16_t port,
                   const std::string& auth) {
    ASSERT_TRUE(remote->dispatch({{"UpsertConnection",
                                   {{"id", id.to_string()}, {"name", name}, {"host", "127.0.0.1"}, {"port", port},
                                    {"user", current_user()}, {"kind", kind}, {"auth", auth}, {"group", "test"}}}}))
        << remote->log();
  }

  void xdo(const std::vector<std::string>& args) const {
    ASSERT_TRUE(remote->xdo(args)) << "xdotool " << args[0] << " failed";
  }

  std::string diagnostics() {
    return "\nprogram:\n" + remote->log() + "\nreader:\n" + reader->log() + "\nevents:\n" + reader->events_text();
  }

  TempDir home;
  std::optional<Xvfb> xvfb;
  std::unique_ptr<AccessibilityBus> bus;
  std::optional<RemoteProgram> remote;
  std::optional<unsigned long> window;
  std::unique_ptr<AtspiReader> reader;
};

TEST_F(ScreenReaderTest, TheListRowsDialogAndNoticeReadAndActLikeTheWindow) {
  start_program();
  const kivo::Uuid shell = kivo::Uuid::new_v4();
  const kivo::Uuid legacy = kivo::Uuid::new_v4();
  add_profile(shell, "Loopback shell", "Ssh", 22, "PublicKey");
  add_profile(legacy, "Old desktop", "Rdp", 3389, "Password");
  const std::string row = "remote.connection:" + shell.to_string();
  const std::string legacy_row = "remote.connection:" + legacy.to_string();

  const auto list = reader->await("remote.list", [](const json& n) { return n["children"].size() == 2; });
  ASSERT_TRUE(list) << diagnostics();
  // An answer that comes after its request gave up is not taken for the next request's.
  [[maybe_unused]] const auto given_up = reader->request({{"op", "tree"}}, std::chrono::milliseconds(1));
  const auto again = reader->request({{"op", "find"}, {"id", "remote.list"}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("tree")) << again->dump().substr(0, 200);
  EXPECT_EQ((*again)["element"]["id"], "remote.list");
  EXPECT_EQ((*list)["role"], "list");
  EXPECT_EQ((*list)["name"], "Saved connections");

  // A row: its name, what its selecting button says, and why the other one cannot connect.
  const auto item = reader->await(row, [](const json&) { return true; });
  ASSERT_TRUE(item) << diagnostics();
  EXPECT_EQ((*item)["role"], "list item");
  EXPECT_EQ((*item)["name"], "Loopback shell");
  EXPECT_TRUE(has_state(*item, "selectable"));
  const auto select = reader->await(row + ":select", [](const json&) { return true; });
  ASSERT_TRUE(select);
  EXPECT_EQ((*select)["role"], "push button");
  EXPECT_EQ((*select)["name"].get<std::string>().rfind("Loopback shell, SSH, ", 0), 0u) << select->dump();
  EXPECT_EQ((*select)["actions"], json::array({"click", "focus"}));
  const auto reason = reader->await(legacy_row + ":availability", [](const json&) { return true; });
  ASSERT_TRUE(reason) << diagnostics();
  EXPECT_EQ((*reason)["role"], "status bar");
  EXPECT_FALSE((*reason)["description"].get<std::string>().empty()) << reason->dump();
  const auto favourite = reader->await(row + ":favorite", [](const json&) { return true; });
  ASSERT_TRUE(favourite);
  EXPECT_EQ((*favourite)["role"], "toggle button");
  EXPECT_TRUE(has_state(*favourite, "checkable"));
  EXPECT_FALSE(has_state(*favourite, "checked"));

  // The search field as a reader meets it, and where the button is on the screen: the same
  // place the window drew it (no window manager: the window sits at the screen's corner).
  const auto search = reader->await("remote.field:search", [](const json&) { return true; });
  ASSERT_TRUE(search);
  EXPECT_EQ((*search)["role"], "entry");
  EXPECT_EQ((*search)["description"], "Shortcut: slash or Control F");
  EXPECT_TRUE(has_state(*search, "editable") && has_state(*search, "focusable") && has_state(*search, "single line"));
  EXPECT_TRUE((*search)["editable"]);
  const json drawn = *find_element(remote->tree(), row + ":select");
  const json extents = json::array({std::lround(drawn["bounds"]["x"].get<double>()),
                                     std::lround(drawn["bounds"]["y"].get<double>()),
                                     std::lround(drawn["bounds"]["w"].get<double>()),
                                     std::lround(drawn["bounds"]["h"].get<double>())});
  EXPECT_EQ((*select)["extents"], extents);

  // Toggling through the Action interface changes the window, and the reader hears it.
  reader->mark_events();
  ASSERT_TRUE(reader->act(row + ":favorite", "toggle"));
  EXPECT_TRUE(reader->await_event(event("object:state-changed:checked", row + ":favorite", 1))) << diagnostics();
  EXPECT_TRUE(reader->await(row + ":favorite", [](const json& n) { return n["name"] == "Remove from favourites"; }));

  // "Connect" through the Action interface opens the confirmation, which takes the focus.
  reader->mark_events();
  ASSERT_TRUE(reader->act(row + ":connect", "click"));
  const auto dialog = reader->await("remote.confirmation", [](const json&) { return true; });
  ASSERT_TRUE(dialog) << diagnostics();
  EXPECT_EQ((*dialog)["role"], "dialog");
  EXPECT_EQ((*dialog)["name"], "Connect to Loopback shell?");
  EXPECT_NE((*dialog)["description"].get<std::string>().find("127.0.0.1"), std::string::npos) << dialog->dump();
  EXPECT_TRUE(has_state(*dialog, "modal"));
  EXPECT_EQ((*dialog)["children"], json::array({"remote.confirmation.cancel", "remote.confirmation.confirm"}));
  EXPECT_TRUE(reader->await_event([](const json& e) {
    return e.value("type", "") == "object:children-changed:add" && e.value("child", "") == "remote.confirmation";
  })) << diagnostics();
  EXPECT_TRUE(reader->await_event(event("object:state-changed:focused", "remote.confirmation", 1))) << diagnostics();

  // Cancelling leaves a notice, announced as it appears.
  reader->mark_events();
  ASSERT_TRUE(reader->act("remote.confirmation.cancel", "click"));
  const auto shown = reader->await_event(event("object:state-changed:showing", "remote.action.notice", 1));
  ASSERT_TRUE(shown) << diagnostics();
  EXPECT_EQ((*shown)["role"], "notification");
  const auto notice = reader->await("remote.action.notice", [](const json&) { return true; });
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["text"], "Action cancelled. No connection or profile was changed.");
  EXPECT_TRUE(reader->await_event([](const json& e) {
    return e.value("type", "") == "object:children-changed:remove" && e.value("id", "") == "remote";
  })) << "the dialog's removal" << diagnostics();
  EXPECT_FALSE(reader->request({{"op", "find"}, {"id", "remote.confirmation"}})->value("ok", true));
}

// Nobody reading costs nothing: the bridge is on the bus, yet no tree is built until a reader
// comes, and none after it left; the next reader still finds the window as it is now.
TEST_F(ScreenReaderTest, TheTreeIsBuiltOnlyWhileAReaderIsThere) {
  remote.emplace(*xvfb, home.path(), *bus, Environment{{"KIVO_LOG", "debug"}});
  ASSERT_TRUE(remote->wait_for_window()) << remote->log();
  ASSERT_TRUE(remote->wait_until_ready()) << remote->log();
  const auto said = [&](const std::string& line) { return count_lines(remote->log(), line); };
  ASSERT_TRUE(eventually([&] { return said("on the accessibility bus") == 1; }, 10s)) << remote->log();
  // Past the bridge's first look at who listens (every 2 s), with the screen changing.
  ASSERT_TRUE(remote->ctl({"press", "remote.connection.new"}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(said("a screen reader reads the window"), 0u) << remote->log();

  start_reader();
  ASSERT_TRUE(reader->await("remote.field:name", [](const json& n) { return has_state(n, "focused"); }))
      << diagnostics();
  EXPECT_EQ(said("a screen reader reads the window"), 1u) << remote->log();
  reader.reset();
  EXPECT_TRUE(eventually([&] { return said("no screen reader reads the window any more") == 1; }, 10s))
      << remote->log();

  // The screen changes while nobody reads; a new reader meets the list, not the old form.
  ASSERT_TRUE(remote->ctl({"press", "remote.nav.list"}));
  ASSERT_TRUE(remote->await("remote.list", [](const json&) { return true; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(said("a screen reader reads the window"), 1u) << remote->log();
  start_reader();
  EXPECT_TRUE(reader->await("remote.list", [](const json&) { return true; })) << diagnostics();
  EXPECT_FALSE(reader->request({{"op", "find"}, {"id", "remote.field:name"}})->value("ok", true)) << diagnostics();
}

TEST_F(ScreenReaderTest, TabMovesTheFocusAndTheReaderHearsEachField) {
  start_program();
  xdo({"windowfocus", "--sync", std::to_string(*window)});
  reader->mark_events();
  ASSERT_TRUE(reader->act("remote.connection.new", "click"));
  ASSERT_TRUE(reader->await_event(event("object:state-changed:focused", "remote.field:name", 1))) << diagnostics();
  const auto name = reader->await("remote.field:name", [](const json& n) { return has_state(n, "focused"); });
  ASSERT_TRUE(name);
  EXPECT_EQ((*name)["name"], "Connection name");

  // An SSH form: name, host, port, user, group, and round again.
  for (const std::string next : {"host", "port", "user", "group", "name"}) {
    reader->mark_events();
    xdo({"key", "Tab"});
    EXPECT_TRUE(reader->await_event(event("object:state-changed:focused", "remote.field:" + next, 1)))
        << next << diagnostics();
  }

  // What is typed arrives as text; a value set by the reader lands in the field.
  reader->mark_events();
  xdo({"type", "--delay", "30", "lab"});
  const auto typed = reader->await_event([](const json& e) {
    return e.value("type", "") == "object:text-changed:insert" && e.value("id", "") == "remote.field:name";
  });
  EXPECT_TRUE(typed) << diagnostics();
  EXPECT_TRUE(reader->await("remote.field:name", [](const json& n) { return n.value("text", "") == "lab"; }));
  ASSERT_TRUE(reader->request({{"op", "set_text"}, {"id", "remote.field:host"}, {"text", "example.org"}})
                  ->value("ok", false));
  EXPECT_TRUE(reader->await("remote.field:host", [](const json& n) {
    return n.value("text", "") == "example.org" && has_state(n, "focused");
  })) << diagnostics();
  const json drawn = *find_element(remote->tree(), "remote.field:host");
  EXPECT_EQ(drawn["value"], "example.org");
}

TEST_F(ScreenReaderTest, TheTerminalReadsWhatTheShellPrinted) {
  std::filesystem::create_directories(home / "sshd");
  Sshd sshd(home / "sshd");
  ASSERT_EQ(sshd.start(), "");
  const auto key = make_key(home.path(), "id_ed25519", "ed25519");
  sshd.authorize(key);
  start_program({{"REMOTE_SSH_KEY", key.string()}});
  const kivo::Uuid profile = kivo::Uuid::new_v4();
  add_profile(profile, "Loopback shell", "Ssh", sshd.port(), "PublicKey");
  const std::string row = "remote.connection:" + profile.to_string();

  // Connect, and trust the new host key, all through the reader.
  ASSERT_TRUE(reader->await(row + ":connect", [](const json&) { return true; })) << diagnostics();
  ASSERT_TRUE(reader->act(row + ":connect", "click"));
  ASSERT_TRUE(reader->await("remote.confirmation.confirm", [](const json&) { return true; }));
  ASSERT_TRUE(reader->act("remote.confirmation.confirm", "click"));
  ASSERT_TRUE(reader->await(row + ":trust-host-key", [](const json&) { return true; })) << diagnostics();
  ASSERT_TRUE(reader->act(row + ":trust-host-key", "click"));
  const auto trust = reader->await("remote.confirmation", [](const json& n) { return n["name"] != ""; });
  ASSERT_TRUE(trust) << diagnostics();
  EXPECT_NE((*trust)["description"].get<std::string>().find(sshd.host_key_fingerprint()), std::string::npos)
      << trust->dump();
  ASSERT_TRUE(reader->act("remote.confirmation.confirm", "click"));

  // The shell's prompt on a terminal that has the focus.
  const auto terminal = reader->await("remote.session.surface", [](const json& n) {
    return shows_prompt(n.value("text", ""));
  });
  ASSERT_TRUE(terminal) << diagnostics();
  EXPECT_EQ((*terminal)["role"], "terminal");
  EXPECT_EQ((*terminal)["name"], "Interactive SSH terminal");
  EXPECT_TRUE(has_state(*terminal, "focused") && has_state(*terminal, "multi line")) << terminal->dump();

  reader->mark_events();
  xdo({"windowfocus", "--sync", std::to_string(*window)});
  xdo({"type", "--delay", "30", "echo hello"});
  // The caret follows the cursor, just after what was typed (the text is ASCII here, so bytes
  // count as characters).
  EXPECT_TRUE(reader->await("remote.session.surface", [](const json& n) {
    const std::string text = n.value("text", "");
    const int caret = n.value("caret", -1);
    return caret >= 10 && caret <= static_cast<int>(text.size()) && text.substr(caret - 10, 10) == "echo hello";
  })) << diagnostics();
  EXPECT_TRUE(reader->await_event([](const json& e) {
    return e.value("type", "") == "object:text-caret-moved" && e.value("id", "") == "remote.session.surface";
  })) << diagnostics();
  xdo({"key", "Return"});
  const auto read = reader->await("remote.session.surface", [](const json& n) {
    return has_line(n.value("text", ""), "hello");
  });
  EXPECT_TRUE(read) << diagnostics();
  // The output arrived as inserted text, as a reader speaks a terminal's new lines.
  EXPECT_TRUE(reader->await_event([](const json& e) {
    return e.value("type", "") == "object:text-changed:insert" && e.value("id", "") == "remote.session.surface" &&
           e.value("data", "").find("hello") != std::string::npos;
  })) << diagnostics();

  // A second shell of the same profile in a tab of its own: the tabs are a page tab list, and
  // each switch moves the focus to the terminal of the page it shows, named for its session.
  xdo({"key", "ctrl+shift+t"});
  ASSERT_TRUE(reader->await("remote.confirmation.confirm", [](const json&) { return true; })) << diagnostics();
  ASSERT_TRUE(reader->act("remote.confirmation.confirm", "click"));
  ASSERT_TRUE(reader->await("remote.session-page:2", [](const json& n) {
    return n.value("name", "") == "Loopback shell, SSH session 2 of 2";
  })) << diagnostics();
  ASSERT_TRUE(reader->await("remote.session.surface", [](const json& n) { return shows_prompt(n.value("text", "")); }))
      << diagnostics();
  const auto tabs = reader->await("remote.session-tabs", [](const json& n) { return n["role"] == "page tab list"; });
  ASSERT_TRUE(tabs) << diagnostics();
  EXPECT_TRUE(reader->await("remote.session-tab:2", [](const json& n) {
    return n["role"] == "page tab" && has_state(n, "selected");
  })) << diagnostics();

  reader->mark_events();
  xdo({"windowfocus", "--sync", std::to_string(*window)});
  xdo({"key", "ctrl+Prior"});
  EXPECT_TRUE(reader->await_event(event("object:state-changed:focused", "remote.session.surface", 1))) << diagnostics();
  EXPECT_TRUE(reader->await("remote.session-page:1", [](const json& n) {
    return n.value("name", "") == "Loopback shell, SSH session 1 of 2";
  })) << diagnostics();
  EXPECT_TRUE(reader->await("remote.session-tab:1", [](const json& n) { return has_state(n, "selected"); }))
      << diagnostics();
  const auto back = reader->await("remote.session.surface", [](const json& n) { return has_state(n, "focused"); });
  ASSERT_TRUE(back) << diagnostics();
  EXPECT_TRUE(has_line((*back)["text"].get<std::string>(), "hello")) << back->dump();
}

TEST(ScreenReaderAbsent, TheProgramStartsAsBeforeWithoutAnAccessibilityBus) {
  auto xvfb = Xvfb::start();
  ASSERT_TRUE(xvfb);
  TempDir home;
  // No session bus at all; then a session bus on which nobody offers an accessibility bus.
  kivo::secrets::testing::PrivateBus empty(home.path());
  ASSERT_FALSE(empty.address().empty());
  for (const Environment& env : {Environment{}, Environment{{"DBUS_SESSION_BUS_ADDRESS", empty.address()}}}) {
    TempDir program_home;
    RemoteProgram remote(*xvfb, program_home.path(), env);
    ASSERT_TRUE(remote.wait_for_window()) << remote.log();
    ASSERT_TRUE(remote.wait_until_ready()) << remote.log();
    ASSERT_TRUE(remote.ctl({"press", "remote.connection.new"}));
    EXPECT_TRUE(remote.await("remote.field:name", [](const json& n) { return n.value("focused", false); }));
    const std::string log = remote.log();
    EXPECT_LE(count_lines(log, "kivo::a11y"), 1u) << log;
    EXPECT_TRUE(foreign_lines(log).empty()) << log;
    remote.process().stop();
    EXPECT_EQ(remote.process().wait(5s), 0) << log;
  }
}

}  // namespace
}  // namespace remote::test
