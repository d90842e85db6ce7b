/*
 * Checks how RemoteApp starts, shows, fails and closes sessions. Most tests drive the app with
 * messages through update, which takes the test's document. A few inject a status with
 * show_preview instead of running a worker. An OffscreenWindow paints the app and exposes its
 * access tree and semantic actions. Tests that need real connection workers set
 * REMOTE_LIVE_SESSIONS, and SetUp clears it before each test so no test inherits it from another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "session/status_text.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "kivo/testing/scoped_env.h"
#include "kivo/ui/offscreen.h"
#include "process.h"

namespace remote::app {
namespace {

// Each call gets a fresh id and a loopback host. RDP profiles get port 3389 and every other kind
// gets port 1.
doc::ConnectionProfile make(std::string name, doc::ConnectionKind kind) {
  doc::ConnectionProfile p;
  p.id = kivo::Uuid::new_v4();
  p.name = std::move(name);
  p.kind = kind;
  p.host = "127.0.0.1";
  p.port = kind == doc::ConnectionKind::Rdp ? 3389 : 1;
  return p;
}

class SessionTest : public ::testing::Test {
 protected:
  // This clears REMOTE_LIVE_SESSIONS so a test that set it and then stopped at a failed ASSERT
  // cannot leak it into the next test.
  void SetUp() override { ::unsetenv("REMOTE_LIVE_SESSIONS"); }
  kivo::doc::Document document;
};

TEST_F(SessionTest, StartingAMissingProfileChangesNothing) {
  // The app starts with no profiles, so Connect with a new id finds nothing to open. The screen
  // stays on the list.
  RemoteApp app({}, {});
  app.update(msg::Connect{kivo::Uuid::new_v4()}, document);
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_TRUE(std::holds_alternative<screen::List>(app.screen()));
}

TEST_F(SessionTest, ARefusedTransportShowsWhyAndKeepsTheLastUse) {
  const auto rdp = make("Win", doc::ConnectionKind::Rdp);
  // RDP has no client backend, so Connect ends at once in Unavailable with the reason text. Unlike
  // the failed SSH starts below, this does not set last_used.
  RemoteApp app({rdp}, {});
  app.update(msg::Connect{rdp.id}, document);
  ASSERT_TRUE(app.shown_session());
  EXPECT_EQ(app.profile_of(*app.shown_session())->id, rdp.id);
  EXPECT_EQ(*app.current_status(),
            session::SessionStatus{session::Unavailable{
                "RDP profiles are preserved, but this Kivo build has no RDP client backend."}});
  // present turns a status and a kind into the card's texts, here the title and the advice to
  // switch transport.
  const auto texts = session::present(*app.current_status(), doc::ConnectionKind::Rdp);
  EXPECT_EQ(texts.title, "Connection not available");
  EXPECT_EQ(texts.further, "Edit this saved profile to use SSH, VNC, or Kivo device control.");
  EXPECT_EQ(app.find_profile(rdp.id)->last_used, "Never");
  // One frame shows the card; nothing more is asked for, since nothing will change.
  EXPECT_TRUE(app.needs_repaint());
  // One paint shows the card. After it the app must neither want frames nor need a repaint, since
  // an Unavailable status never changes.
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  window.paint();
  EXPECT_FALSE(app.wants_frame() || app.needs_repaint());
}

// The login asks for a missing password once it reached a server whose key is trusted: a
// server that cannot be reached asks nothing.
TEST_F(SessionTest, AMissingPasswordIsNotAskedForBeforeTheServerIsReached) {
  ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
  ::unsetenv("REMOTE_SSH_PASSWORD");
  const kivo::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto ssh = make("Box", doc::ConnectionKind::Ssh);
  ssh.user = "admin";
  // The port comes from free_tcp_port, and the test expects the connection to end in Failed rather
  // than reach a server.
  ssh.port = static_cast<std::uint16_t>(remote::test::free_tcp_port());
  RemoteApp app({ssh}, {});
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  app.update(msg::Connect{ssh.id}, document);
  // Connect sets Connecting and marks the profile "just now" straight away, before the worker has
  // any result.
  EXPECT_EQ(*app.current_status(), session::SessionStatus{session::Connecting{}});
  EXPECT_EQ(app.find_profile(ssh.id)->last_used, "just now");
  // This polls for up to 10 s, painting every 5 ms so the app picks up the worker's status. Each
  // turn checks that no credential sheet has opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::holds_alternative<session::Connecting>(*app.current_status()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    window.paint();
    EXPECT_FALSE(app.credential_sheet());
  }
  EXPECT_EQ(app.secrets_available(), false);
  ASSERT_TRUE(std::holds_alternative<session::Failed>(*app.current_status()));
  EXPECT_FALSE(app.credential_sheet());
  ::unsetenv("REMOTE_LIVE_SESSIONS");
}

TEST_F(SessionTest, RefusedCredentialsOfferToEditTheProfile) {
  const auto ssh = make("Box", doc::ConnectionKind::Ssh);
  RemoteApp app({ssh}, {});
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  // Profile controls are named "remote.connection:" plus the profile id. An authentication failure
  // offers that element's ":edit" action, and an unreachable server offers the session retry
  // action instead.
  const std::string element = "remote.connection:" + ssh.id.to_string();
  struct Case {
    std::string failure;
    session::FailureKind kind;
    std::string offered;
  };
  for (const Case& c : {Case{"Authentication failed", session::FailureKind::Authentication, element + ":edit"},
                        Case{"connect: Connection refused", session::FailureKind::Unreachable, "remote.session.retry"}}) {
    // show_preview sets the failure directly, with no worker. The same app and window are reused
    // for both cases.
    app.show_preview(ssh.id, session::Failed{c.failure, c.kind});
    window.paint();
    const auto* offered = window.access_tree().find(c.offered);
    ASSERT_NE(offered, nullptr) << c.failure;
    // A control with bounds was laid out in the painted frame, not just listed in the tree.
    EXPECT_TRUE(offered->bounds.has_value());
  }
}

TEST_F(SessionTest, StartFailuresBecomeFailedStatusesAndStillCountAsUse) {
  ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
  // A pin store that cannot be used stops the start before any worker runs.
  const kivo::testing::ScopedEnv pins("REMOTE_SSH_KNOWN_HOSTS", "relative/known-hosts.json");
  auto ssh = make("Box", doc::ConnectionKind::Ssh);
  ssh.auth = doc::ConnectionAuth::PublicKey;
  RemoteApp app({ssh}, {});
  app.update(msg::Connect{ssh.id}, document);
  ASSERT_TRUE(std::holds_alternative<session::Failed>(*app.current_status()));
  EXPECT_TRUE(std::get<session::Failed>(*app.current_status()).text.starts_with("SSH host-key trust is unavailable: "));
  EXPECT_EQ(app.find_profile(ssh.id)->last_used, "just now");
  ::unsetenv("REMOTE_LIVE_SESSIONS");
}

TEST_F(SessionTest, ClosingTheLastSessionReturnsToTheList) {
  const auto rdp = make("Win", doc::ConnectionKind::Rdp);
  RemoteApp app({rdp}, {});
  app.update(msg::Connect{rdp.id}, document);
  // Fullscreen is on before closing, so the test also proves that closing the last session leaves
  // fullscreen.
  app.update(msg::ToggleFullscreen{}, document);
  // A session that never connected closes without asking; a second close finds nothing.
  app.update(msg::Disconnect{}, document);
  // With no session left, this second Disconnect changes nothing.
  app.update(msg::Disconnect{}, document);
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_FALSE(app.fullscreen());
  EXPECT_FALSE(app.current_status());
  EXPECT_TRUE(std::holds_alternative<screen::List>(app.screen()));
}

TEST_F(SessionTest, ClosingAConnectedSessionAsksFirst) {
  const auto a = make("A", doc::ConnectionKind::Ssh);
  RemoteApp app({a}, {});
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  // The window needs the document so its semantic actions can dispatch messages that take one.
  window.set_document(&document);
  app.show_preview(a.id, session::Connected{});
  window.paint();
  ASSERT_TRUE(window.semantic_action("remote.session.disconnect", {kivo::ui::a11y::SemanticActionKind::Primary}));
  ASSERT_TRUE(app.pending_confirmation());
  EXPECT_TRUE(std::holds_alternative<ConfirmClose>(*app.pending_confirmation()));
  EXPECT_EQ(app.sessions().size(), 1u);
  ASSERT_TRUE(window.semantic_action("remote.confirmation.confirm", {kivo::ui::a11y::SemanticActionKind::Primary}));
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_TRUE(std::holds_alternative<screen::List>(app.screen()));
}

TEST_F(SessionTest, LeavingTheScreenKeepsTheSessionAndAReplacedDocumentEndsIt) {
  const auto a = make("A", doc::ConnectionKind::Rdp);
  // The profile exists only in the document, and document_changed is what loads it into the empty
  // app.
  doc::upsert_profile(document, a);
  RemoteApp app({}, {});
  app.document_changed(document);
  app.update(msg::Connect{a.id}, document);
  // Going back to the list keeps the session running.
  app.update(msg::ShowList{}, document);
  EXPECT_EQ(app.sessions().size(), 1u);
  doc::delete_profile(document, a.id);
  // Once its profile is gone from the document, the session ends and no status is left.
  app.document_changed(document);
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_FALSE(app.current_status());
}

TEST_F(SessionTest, AConnectedPreviewMarksItsProfileOnlineInTheListOnly) {
  const auto a = make("A", doc::ConnectionKind::Ssh);
  doc::upsert_profile(document, a);
  RemoteApp app({}, {});
  app.document_changed(document);
  kivo::ui::offscreen::OffscreenWindow window(app, 1280, 800);
  app.show_preview(a.id, session::Connected{});
  EXPECT_TRUE(app.needs_repaint());
  window.paint();
  EXPECT_EQ(app.find_profile(a.id)->presence, doc::Presence::Online);
  // A connected session that shows nothing new asks for no frames.
  window.paint();
  EXPECT_FALSE(app.wants_frame() || app.needs_repaint());
  EXPECT_EQ(doc::read_profiles(document)[0].presence, doc::Presence::Unknown);
}

TEST_F(SessionTest, ConnectOutcomesMapEveryStatus) {
  using K = session::ConnectOutcome::Kind;
  struct Case {
    std::optional<session::SessionStatus> status;
    K kind;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, K::Failed, "remote.connection_closed", "remote connection closed before it became ready"},
      {session::Connecting{}, K::Running, "", ""},
      {session::Connected{}, K::Succeeded, "", ""},
      {session::Ended{}, K::Failed, "remote.connection_closed", "remote connection closed before it became ready"},
      {session::Unavailable{"t"}, K::Failed, "remote.transport_unavailable", "t"},
      {session::Failed{"boom"}, K::Failed, "remote.connect_failed", "boom"},
  };
  for (const auto& c : cases) {
    // connect_outcome takes a pointer, and a null status maps to the same closed-before-ready
    // failure as Ended.
    const auto outcome = session::connect_outcome(c.status ? &*c.status : nullptr);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
  }
}

}  // namespace
}  // namespace remote::app
