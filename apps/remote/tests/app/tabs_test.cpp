// Several live sessions at once, each in a tab, against real peers: two sshd instances, an Xvnc
// desktop and the local stream host playing a device. The application runs in an offscreen
// window, driven by keys, clicks on the tab strip and automation, as a user and a script would.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <thread>

#include "actions/action_json.h"
#include "app/remote_app.h"
#include "app/resource_ids.h"
#include "app_test_support.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "kivo/p2p/device_identity.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/endpoint_id.h"
#include "kivo/testing/scoped_env.h"
#include "kivo/ui/offscreen.h"
#include "process.h"
#include "ssh/known_hosts.h"
#include "sshd.h"
#include "vnc_server.h"
#include "terminal_text.h"

namespace remote::app {
namespace {

namespace fs = std::filesystem;
namespace p2p = kivo::p2p;
using namespace std::chrono_literals;
using kivo::ui::Key;
using kivo::ui::KeyEvent;
using kivo::ui::a11y::SemanticActionKind;

using test::screen_text;

// The local stream host program, playing a device on a socket of the test's folder.
class StreamHost {
 public:
  explicit StreamHost(const fs::path& dir) : socket_(dir / "host.sock") {
    process_.emplace(test::Process::start({test::built_program("tools/kivo-stream-host/kivo-stream-host").string(),
                                           "--socket", socket_.string(), "--size", "320x240", "--rate", "15"},
                                          {}, dir / "host.log"));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(socket_); }, 10s)) << test::read_file(dir / "host.log");
  }
  ~StreamHost() { process_->stop(); }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  std::optional<test::Process> process_;
};

class TabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"one", "two", "client", "state", "vnc", "device"}) fs::create_directories(tmp / sub);
    ::chmod((tmp / "state").c_str(), 0700);
    ASSERT_EQ(first.start(), "");
    ASSERT_EQ(second.start(), "");
    const auto key = test::make_key(tmp / "client", "id_ed25519", "ed25519");
    first.authorize(key);
    second.authorize(key);
    const auto pins = tmp / "state" / "known-hosts.json";
    for (const test::Sshd* server : {&first, &second}) {
      ASSERT_TRUE(ssh::trust_host_key(pins, "127.0.0.1", server->port(),
                                      {"ssh-ed25519", server->host_key_fingerprint()}));
    }
    vnc = test::VncServer::xvnc(tmp / "vnc", 320, 200);
    ASSERT_TRUE(vnc);
    stream_host.emplace(tmp / "device");
    env.emplace_back("REMOTE_LIVE_SESSIONS", "");
    env.emplace_back("REMOTE_SSH_KEY", key.string());
    env.emplace_back("REMOTE_SSH_KNOWN_HOSTS", pins.string());
    env.emplace_back("REMOTE_VNC_PASSWORD", std::nullopt);
    env.emplace_back(std::string(p2p::kLocalStreamHostVariable), stream_host->socket().string());

    one = ssh_profile("One", first.port());
    two = ssh_profile("Two", second.port());
    desk.id = kivo::Uuid::new_v4();
    desk.name = "Desk";
    desk.kind = doc::ConnectionKind::Vnc;
    desk.host = "127.0.0.1";
    desk.port = vnc->port();
    device.id = kivo::Uuid::new_v4();
    device.name = "Tablet";
    device.kind = doc::ConnectionKind::Kivo;
    device.auth = doc::ConnectionAuth::DeviceIdentity;
    // The device the stream host plays unless told otherwise.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x4b);
    device.host = p2p::EndpointId::from_secret_seed(seed).to_string();
    for (const auto* p : {&one, &two, &desk, &device}) doc::upsert_profile(document, *p);
    app.attach_action_host(host);
    app.document_changed(document);
    window.set_document(&document);
    service = p2p::DeviceStreamService::from_environment(app, [] {});
  }

  static doc::ConnectionProfile ssh_profile(std::string name, std::uint16_t port) {
    doc::ConnectionProfile p;
    p.id = kivo::Uuid::new_v4();
    p.name = std::move(name);
    p.host = "127.0.0.1";
    p.port = port;
    p.user = test::current_user();
    p.kind = doc::ConnectionKind::Ssh;
    p.auth = doc::ConnectionAuth::PublicKey;
    return p;
  }

  // Turns the window's loop (the device service, then a paint) until `done`, for 20 s at most.
  bool until(const std::function<bool()>& done) {
    return test::eventually(
        [&] {
          service->turn();
          window.paint();
          return done();
        },
        20s, 10ms);
  }
  SessionId open(const doc::ConnectionProfile& profile) {
    app.update(msg::Connect{profile.id}, document);
    return *app.shown_session();
  }
  bool connected(SessionId id) { return session::is_connected(app.status(id)); }
  std::string text_of(SessionId id) { return screen_text(*app.sessions().find(id)->surface->terminal()); }
  bool shell_ready(SessionId id) { return connected(id) && test::shows_prompt(text_of(id)); }
  void type(const std::string& text) {
    for (const char c : text) {
      const std::string s(1, c);
      if (c == '\n') {
        window.send(KeyEvent{.key = Key::named("Enter"), .code = "Enter", .text = "\r"});
      } else {
        window.send(KeyEvent{.key = Key::character(s), .text = s});
      }
    }
  }
  void press(Key key, kivo::ui::Modifiers modifiers, std::string code = {}) {
    window.send(KeyEvent{.key = std::move(key), .code = std::move(code), .modifiers = modifiers});
  }

  test::TempDir tmp;
  test::Sshd first{tmp / "one"};
  test::Sshd second{tmp / "two"};
  std::optional<test::VncServer> vnc;
  std::optional<StreamHost> stream_host;
  std::list<kivo::testing::ScopedEnv> env;
  doc::ConnectionProfile one, two, desk, device;
  kivo::doc::Document document;
  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  RemoteApp app{{}, {}};
  kivo::ui::offscreen::OffscreenWindow window{app, 1280, 800};
  std::unique_ptr<p2p::DeviceStreamService> service;
};

TEST_F(TabsTest, SessionsOfEveryKindRunSideBySideAndOnlyTheShownOneGetsInput) {
  const SessionId a = open(one);
  const SessionId b = open(two);
  // A second shell on the first server: Connect on a profile with a session shows it, "New
  // session" opens another.
  app.update(msg::RequestConnect{one.id}, document);
  EXPECT_EQ(app.shown_session(), a);
  EXPECT_FALSE(app.confirmation_pending());
  app.update(msg::RequestNewSession{one.id}, document);
  ASSERT_TRUE(app.confirmation_pending());
  app.update(msg::ConfirmPending{}, document);
  const SessionId a2 = *app.shown_session();
  const SessionId v = open(desk);
  const SessionId d = open(device);
  ASSERT_TRUE(until([&] { return shell_ready(a) && shell_ready(b) && shell_ready(a2); }))
      << text_of(a) << text_of(b) << text_of(a2);
  ASSERT_TRUE(until([&] { return connected(v) && connected(d) && app.picture(); })) << "device: "
                                                                                    << session::is_connected(app.status(d));
  EXPECT_EQ(app.sessions().size(), 5u);
  EXPECT_EQ(app.sessions().sessions_of(one.id), (std::vector<SessionId>{a, a2}));
  // The list says which profiles have tabs open.
  const auto row_label = [&](const doc::ConnectionProfile& p) {
    const auto tree = app.access_tree();
    const auto* row = tree.find("remote.connection:" + p.id.to_string() + ":select");
    return row != nullptr ? row->label : std::string("(no row)");
  };
  ASSERT_EQ(app.shown_session(), d);
  app.update(msg::ShowList{}, document);
  EXPECT_TRUE(row_label(one).ends_with(", Open in 2 tabs")) << row_label(one);
  EXPECT_TRUE(row_label(desk).ends_with(", Open in 1 tab")) << row_label(desk);
  app.update(msg::ShowSession{d}, document);
  // New connections open at the end; another session of a profile beside the one shown.
  std::vector<SessionId> order;
  for (const auto& s : app.sessions().sessions()) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<SessionId>{a, a2, b, v, d}));

  // Moving between tabs: Control+PageUp/PageDown step (and go round), Alt+n goes to the n-th, a
  // click on a tab shows it.
  press(Key::named("PageDown"), {.control = true}, "PageDown");
  EXPECT_EQ(app.shown_session(), a);
  press(Key::named("PageUp"), {.control = true}, "PageUp");
  EXPECT_EQ(app.shown_session(), d);
  press(Key::character("3"), {.alt = true}, "Digit3");
  EXPECT_EQ(app.shown_session(), b);
  press(Key::named("PageUp"), {.control = true, .shift = true}, "PageUp");
  order.clear();
  for (const auto& s : app.sessions().sessions()) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<SessionId>{a, b, a2, v, d})) << "Control+Shift+PageUp moves the tab";
  ASSERT_TRUE(window.semantic_action("remote.session-tab:" + std::to_string(a), {SemanticActionKind::Primary}));
  EXPECT_EQ(app.shown_session(), a);

  // What is typed reaches the shown shell only.
  type("echo typed-in-one\n");
  ASSERT_TRUE(until([&] { return text_of(a).find("\ntyped-in-one\n") != std::string::npos; })) << text_of(a);
  EXPECT_EQ(text_of(b).find("typed-in-one"), std::string::npos);
  EXPECT_EQ(text_of(a2).find("typed-in-one"), std::string::npos);

  // A shell in a tab that is not shown goes on: its output is there when it is shown, and its
  // tab says something happened meanwhile.
  ASSERT_TRUE(app.sessions().find(a2)->surface->send_text("sleep 0.3; printf 'behind-\\a'; echo the-tab\n"));
  ASSERT_TRUE(until([&] { return app.sessions().find(a2)->activity && app.sessions().find(a2)->bell; }));
  ASSERT_TRUE(until([&] { return text_of(a2).find("\nbehind-the-tab\n") != std::string::npos; })) << text_of(a2);
  ASSERT_TRUE(window.semantic_action("remote.session-tab:" + std::to_string(a2), {SemanticActionKind::Primary}));
  EXPECT_FALSE(app.sessions().find(a2)->activity);

  // Closing a connected session asks first, ends only its own server-side session and leaves
  // the others working.
  ASSERT_TRUE(window.semantic_action("remote.session-tab:" + std::to_string(b) + ":close",
                                     {SemanticActionKind::Primary}));
  ASSERT_TRUE(app.pending_confirmation());
  app.update(msg::ConfirmPending{}, document);
  EXPECT_TRUE(second.wait_for_log("Received disconnect", 10s)) << second.log();
  EXPECT_EQ(app.sessions().find(b), nullptr);
  EXPECT_EQ(app.sessions().size(), 4u);
  EXPECT_EQ(first.log().find("Received disconnect"), std::string::npos) << first.log();
  app.update(msg::ShowSession{a}, document);
  type("echo still-here\n");
  EXPECT_TRUE(until([&] { return text_of(a).find("\nstill-here\n") != std::string::npos; })) << text_of(a);
  EXPECT_TRUE(connected(v) && connected(d));
}

// While the rail slides away the shell hears of one new size, the one the surface settles at,
// not one a frame.
TEST_F(TabsTest, TheShellHearsOnlyOfTheSizeTheSurfaceSettlesAt) {
  const SessionId a = open(one);
  ASSERT_TRUE(until([&] { return shell_ready(a); })) << text_of(a);
  const auto window_changes = [&] {
    const std::string log = first.log();
    std::size_t count = 0;
    for (auto at = log.find("request window-change"); at != std::string::npos;
         at = log.find("request window-change", at + 1)) {
      ++count;
    }
    return count;
  };
  // The session's first size (the window's, at the start) has reached the server.
  ASSERT_TRUE(test::eventually([&] { return window_changes() > 0; }, 5s)) << first.log();
  const std::size_t before = window_changes();
  const std::size_t columns = app.sessions().find(a)->surface->terminal()->columns();
  app.update(msg::ToggleNavigation{}, document);
  for (int frame = 0; frame < 60; ++frame) {
    window.advance(16ms);
    window.paint();
  }
  EXPECT_GT(app.sessions().find(a)->surface->terminal()->columns(), columns) << "the rail gave its room up";
  EXPECT_TRUE(test::eventually([&] { return window_changes() == before + 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window_changes(), before + 1) << first.log();
}

TEST_F(TabsTest, AutomationNamesEachSessionAndAnswersConnectWithIt) {
  const kivo::ui::EventContext context{.document = &document};
  const auto start = [&](const actions::RemoteOperation& operation, std::uint8_t n) {
    return app.start_operation(actions::encode_operation(operation), kivo::actions::OperationClass::Effect,
                               kivo::ui::InvocationId{n}, context);
  };
  // Connect answers with the session it opened; a second connect shows that one again.
  const auto opened = start(actions::Connect{one.id}, 1);
  ASSERT_TRUE(std::holds_alternative<kivo::ui::operation::Started>(opened));
  const std::string first_id = std::get<kivo::ui::operation::Started>(opened).resource;
  EXPECT_EQ(first_id, "remote.session:" + one.id.to_string());
  ASSERT_TRUE(until([&] { return shell_ready(app.sessions().sessions().front().id); }));
  EXPECT_EQ(std::get<kivo::ui::operation::Completed>(start(actions::Connect{one.id}, 2)).resource, first_id);
  EXPECT_EQ(app.sessions().size(), 1u);

  // "new-session" opens another, named by its number under the profile.
  const auto another = start(actions::NewSession{one.id}, 3);
  ASSERT_TRUE(std::holds_alternative<kivo::ui::operation::Started>(another));
  const SessionId second_session = app.sessions().sessions().back().id;
  const std::string second_id = std::get<kivo::ui::operation::Started>(another).resource;
  EXPECT_EQ(second_id, "remote.session:" + one.id.to_string() + ":" + std::to_string(second_session));
  ASSERT_TRUE(until([&] { return shell_ready(second_session); }));

  // Each session is a resource with its actions; text goes to the one it names.
  const auto tree = app.action_resources(document).at(0);
  const auto* resource = tree.find(second_id);
  ASSERT_NE(resource, nullptr);
  const auto* send = resource->find_action("send-text");
  ASSERT_NE(send, nullptr);
  auto payload = send->encode(kivo::actions::params::ActionArgs().set_text("text", "echo to-the-second\n"));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(std::holds_alternative<kivo::ui::operation::Done>(
      app.perform_operation(*payload, kivo::actions::OperationClass::Effect, context)));
  ASSERT_TRUE(until([&] { return text_of(second_session).find("\nto-the-second\n") != std::string::npos; }));
  EXPECT_EQ(text_of(app.sessions().sessions().front().id).find("to-the-second"), std::string::npos);

  // Disconnecting the second leaves the first, which the short id still names.
  const auto* disconnect = resource->find_action("disconnect");
  ASSERT_NE(disconnect, nullptr);
  EXPECT_TRUE(std::holds_alternative<kivo::ui::operation::Done>(
      app.perform_operation(*disconnect->fixed_payload(), disconnect->operation_class(), context)));
  EXPECT_EQ(app.sessions().size(), 1u);
  EXPECT_NE(app.action_resources(document).at(0).find(first_id), nullptr);
  EXPECT_EQ(app.action_resources(document).at(0).find(second_id), nullptr);
}

}  // namespace
}  // namespace remote::app
