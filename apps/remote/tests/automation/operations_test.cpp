// Remote operations as automation invokes them: every answer of perform now, start in the
// background and poll. Sessions that must stay "connecting" talk to a loopback listener
// that never answers; live SSH outcomes are in live_operations_test.cpp.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "actions/action_json.h"
#include "answer_text.h"
#include "app/remote_app.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "silent_peer.h"
#include "ssh/known_hosts.h"

namespace remote::app {
namespace {

namespace fs = std::filesystem;
namespace op = kivo::ui::operation;
using kivo::actions::OperationClass;
using namespace std::chrono_literals;

// Sessions that must stay "connecting" dial a listener that never answers.
using remote::test::SilentPeer;

using testing::text;

// The two identities share an algorithm but differ in fingerprint. In these tests kSeen plays the
// key a handshake observed, and kPinned the key already stored.
const ssh::HostKeyIdentity kSeen{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
const ssh::HostKeyIdentity kPinned{"ssh-ed25519", "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};
const kivo::ui::InvocationId kFirst{1};
const kivo::ui::InvocationId kSecond{2};

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A uniquely named folder per test keeps stores apart. Owner-only permissions give the store
    // the private parent folder it requires.
    dir = fs::temp_directory_path() / ("remote-operations-" + kivo::Uuid::new_v4().to_string());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    store_path = dir / "known-hosts.json";
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", store_path.c_str(), 1);
    ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
    ::setenv("REMOTE_SSH_PASSWORD", "x", 1);

    // Both SSH profiles dial the silent peer, so their real connects stay connecting. The RDP and
    // VNC profiles are never dialled live in these tests, and VNC with PublicKey is a combination
    // the app rejects.
    ssh_profile = make("Lab", doc::ConnectionKind::Ssh, doc::ConnectionAuth::Password, peer.port());
    other_ssh = make("Other", doc::ConnectionKind::Ssh, doc::ConnectionAuth::Password, peer.port());
    rdp = make("Win", doc::ConnectionKind::Rdp, doc::ConnectionAuth::Password, 3389);
    vnc_key = make("Screen", doc::ConnectionKind::Vnc, doc::ConnectionAuth::PublicKey, 5900);
    for (const auto* p : {&ssh_profile, &other_ssh, &rdp, &vnc_key}) doc::upsert_profile(document, *p);
    app.document_changed(document);
    context.document = &document;
  }
  void TearDown() override {
    fs::remove_all(dir);
    ::unsetenv("REMOTE_SSH_KNOWN_HOSTS");
    ::unsetenv("REMOTE_LIVE_SESSIONS");
    ::unsetenv("REMOTE_SSH_PASSWORD");
  }

  static doc::ConnectionProfile make(std::string name, doc::ConnectionKind kind, doc::ConnectionAuth auth,
                                     std::uint16_t port) {
    // Each profile gets a fresh id, the loopback host and the user "nobody". The caller picks only
    // name, kind, auth and port.
    doc::ConnectionProfile p;
    p.id = kivo::Uuid::new_v4();
    p.name = std::move(name);
    p.host = "127.0.0.1";
    p.port = port;
    p.user = "nobody";
    p.kind = kind;
    p.auth = auth;
    return p;
  }

  std::string perform(const actions::RemoteOperation& operation, OperationClass declared) {
    return text(app.perform_operation(actions::encode_operation(operation), declared, context));
  }
  std::string start(const actions::RemoteOperation& operation, const kivo::ui::InvocationId& id = kFirst) {
    return text(app.start_operation(actions::encode_operation(operation), OperationClass::Effect, id, context));
  }
  std::string poll(const kivo::ui::InvocationId& id = kFirst, bool cancel = false) {
    return text(app.poll_operation(id, cancel, context));
  }
  // Polls until the answer is something other than "nothing", for at most ten seconds.
  std::string poll_until_answered(const kivo::ui::InvocationId& id = kFirst) {
    // Polls every 10 ms. The last answer is returned even if it is still "nothing" when the ten
    // seconds run out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string answer = poll(id);
    while (answer == "nothing" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      answer = poll(id);
    }
    return answer;
  }
  // A session of `p` whose handshake met `check` becomes the profile's only one.
  void observe(const doc::ConnectionProfile& p, ssh::HostKeyCheck check) {
    // Closing every existing session first means the preview shown next is the profile's only
    // session. Its observation is exactly `check`, under a Failed status.
    for (const SessionId id : app.sessions().sessions_of(p.id)) app.close_session(id);
    app.show_preview(p.id, session::Failed{"refused"}, {.observation = std::move(check)});
  }
  bool pinned(const ssh::HostKeyIdentity& identity) {
    auto store = ssh::load_known_hosts(store_path);
    return store && ssh::check_host_key(*store, "127.0.0.1", ssh_profile.port, identity) ==
                        ssh::HostKeyCheck{ssh::Trusted{}};
  }

  fs::path dir;
  fs::path store_path;
  SilentPeer peer;
  doc::ConnectionProfile ssh_profile, other_ssh, rdp, vnc_key;
  kivo::doc::Document document;
  RemoteApp app{{}, {}};
  kivo::ui::EventContext context;
};

TEST_F(OperationsTest, OnlyRemoteOperationsOfTheirDeclaredClassAreRun) {
  // The app claims only the "remote.operation" invocation type, which is why the foreign
  // invocation below is not handled.
  EXPECT_EQ(app.operation_types(), std::vector<std::string>{"remote.operation"});
  const kivo::Uuid missing = kivo::Uuid::new_v4();
  const auto encoded = actions::encode_operation(actions::Connect{ssh_profile.id});
  // The payload is a valid Connect, but the invocation type differs, so it is never decoded.
  const kivo::ui::Invocation foreign{"remote.action", encoded.payload};
  // Connect without its id cannot be decoded. The decoder's own message is what perform and start
  // echo after "error: ".
  const kivo::ui::Invocation broken{"remote.operation", R"({"Connect":{}})"};
  const std::string decoder_text = actions::parse_operation(broken.payload).error();
  ASSERT_EQ(decoder_text, "missing field `connection_id`");

  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
  };
  const auto perform_raw = [&](const kivo::ui::Invocation& i, OperationClass c) {
    return text(app.perform_operation(i, c, context));
  };
  const auto start_raw = [&](const kivo::ui::Invocation& i, OperationClass c) {
    return text(app.start_operation(i, c, kFirst, context));
  };
  // Each answer is computed while the array is built, in listed order. A class of None, or for
  // start anything other than Effect, is "not handled". A class that decodes but contradicts the
  // operation's kind is an error.
  const Case cases[] = {
      {"perform: another type", perform_raw(foreign, OperationClass::Effect), "not handled"},
      {"perform: class none", perform_raw(encoded, OperationClass::None), "not handled"},
      {"perform: undecodable", perform_raw(broken, OperationClass::Effect), "error: " + decoder_text},
      {"perform: view declared as effect", perform(actions::ShowConnections{}, OperationClass::Effect),
       "error: remote operation kind does not match its declared contract"},
      {"perform: effect declared as view", perform(actions::Connect{ssh_profile.id}, OperationClass::View),
       "error: remote operation kind does not match its declared contract"},
      {"perform: edit a missing profile", perform(actions::EditConnection{missing}, OperationClass::View),
       "error: saved connection no longer exists"},
      {"perform: connect a missing profile", perform(actions::Connect{missing}, OperationClass::Effect),
       "error: saved connection no longer exists"},
      {"perform: disconnect without a session", perform(actions::Disconnect{ssh_profile.id}, OperationClass::Effect),
       "error: that remote session is no longer active"},
      {"perform: send text without a session", perform(actions::SendText{ssh_profile.id, "x"}, OperationClass::Effect),
       "error: that remote session is no longer active"},
      {"perform: trust for a missing profile",
       perform(actions::TrustSshHostKey{missing, {kSeen.algorithm, kSeen.fingerprint}}, OperationClass::Effect),
       "error: saved connection no longer exists"},
      {"perform: trust with nothing observed",
       perform(actions::TrustSshHostKey{ssh_profile.id, {kSeen.algorithm, kSeen.fingerprint}}, OperationClass::Effect),
       "error: the observed SSH host key is stale; reconnect to inspect the current key"},
      {"perform: forget with nothing observed", perform(actions::ForgetSshHostKey{ssh_profile.id}, OperationClass::Effect),
       "error: only the currently observed changed SSH host key can be forgotten"},
      {"start: another type", start_raw(foreign, OperationClass::Effect), "not handled"},
      {"start: declared view", start_raw(encoded, OperationClass::View), "not handled"},
      {"start: declared none", start_raw(encoded, OperationClass::None), "not handled"},
      {"start: undecodable", start_raw(broken, OperationClass::Effect), "error: " + decoder_text},
      {"start: a view operation", start(actions::ShowConnections{}), "error: view operations do not start background work"},
      {"start: edit form", start(actions::EditConnection{ssh_profile.id}),
       "error: view operations do not start background work"},
      {"start: connect a missing profile", start(actions::Connect{missing}), "error: saved connection no longer exists"},
      {"start: connect RDP", start(actions::Connect{rdp.id}),
       "error: RDP profiles are preserved, but this Kivo build has no RDP client backend."},
      {"start: connect an inconsistent profile", start(actions::Connect{vnc_key.id}),
       "error: VNC profiles support password authentication only."},
      {"start: disconnect without a session", start(actions::Disconnect{ssh_profile.id}),
       "error: that remote session is no longer active"},
      {"start: send text without a session", start(actions::SendText{ssh_profile.id, "x"}),
       "error: that remote session is no longer active"},
      {"start: forget with nothing observed", start(actions::ForgetSshHostKey{ssh_profile.id}),
       "error: only the currently observed changed SSH host key can be forgotten"},
      {"poll: nothing pending", poll(), "nothing"},
  };
  // Every case runs before any check, and none of them may create a session, leave a pending
  // operation or raise a notice.
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;

  // None of it started anything or spoke through the notice.
  EXPECT_TRUE(app.sessions().empty());
  // An empty pending list also confirms that every refused start was dropped rather than queued.
  EXPECT_TRUE(app.pending_operations().empty());
  EXPECT_FALSE(app.notice());
}

TEST_F(OperationsTest, ABackgroundConnectWithoutNetworkAccessNamesTheTransport) {
  ::unsetenv("REMOTE_LIVE_SESSIONS");
  // With the live-session variable unset, start refuses before any session is created, naming SSH
  // as the transport that lacks network access.
  EXPECT_EQ(start(actions::Connect{ssh_profile.id}),
            "error: SSH is installed, but this build has not been granted live network access.");
  EXPECT_TRUE(app.sessions().empty());
}

TEST_F(OperationsTest, ViewOperationsMoveTheScreenWithoutWritingTheDocument) {
  // The document's heads and unsent changes are snapshotted so the view operations below can be
  // shown to write nothing.
  const auto heads = document.heads();
  const auto changes = document.pending_ops();
  EXPECT_EQ(perform(actions::NewConnectionForm{}, OperationClass::View), "done");
  EXPECT_EQ(app.screen(), Screen{screen::Form{FormNew{}}});
  // The repaint flag is cleared first, so needs_repaint below reflects only the edit form's
  // switch.
  app.clear_repaint();
  EXPECT_EQ(perform(actions::EditConnection{rdp.id}, OperationClass::View), "done");
  EXPECT_EQ(app.screen(), Screen{screen::Form{FormEdit{rdp.id}}});
  // The form is filled from the edited profile, here the RDP profile named "Win".
  EXPECT_EQ(app.form().name, "Win");
  EXPECT_TRUE(app.needs_repaint());
  EXPECT_EQ(perform(actions::ShowConnections{}, OperationClass::View), "done");
  EXPECT_EQ(app.screen(), Screen{screen::List{}});
  EXPECT_EQ(document.heads(), heads);
  EXPECT_EQ(document.pending_ops(), changes);
  EXPECT_FALSE(app.notice());
}

TEST_F(OperationsTest, PerformConnectAndDisconnectDriveTheSession) {
  // perform answers "done" even for RDP; the reason appears as the session's Unavailable status.
  // The same connect through start is an error, as the first test's cases show.
  EXPECT_EQ(perform(actions::Connect{rdp.id}, OperationClass::Effect), "done");
  EXPECT_EQ(app.current_status(),
            session::SessionStatus{
                session::Unavailable{"RDP profiles are preserved, but this Kivo build has no RDP client backend."}});
  // The only session belongs to the RDP profile, so disconnecting the SSH profile finds nothing
  // and leaves that session in place.
  EXPECT_EQ(perform(actions::Disconnect{ssh_profile.id}, OperationClass::Effect),
            "error: that remote session is no longer active");
  EXPECT_EQ(app.sessions().size(), 1u);
  // Disconnecting through start completes at once. It closes the session and returns the screen to
  // the list.
  EXPECT_EQ(start(actions::Disconnect{rdp.id}), "completed");
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_EQ(app.screen(), Screen{screen::List{}});
  EXPECT_TRUE(app.pending_operations().empty());
}

TEST_F(OperationsTest, SendTextNeedsAConnectedTerminalOfThatProfile) {
  // A preview whose status reads Connected is still not a connected SSH terminal, so text is
  // refused. other_ssh has no session at all and gets the "no longer active" answer.
  app.show_preview(ssh_profile.id, session::Connected{});
  EXPECT_EQ(perform(actions::SendText{ssh_profile.id, "ls\n"}, OperationClass::Effect),
            "error: text input requires a connected SSH terminal");
  EXPECT_EQ(start(actions::SendText{ssh_profile.id, "ls\n"}), "error: text input requires a connected SSH terminal");
  EXPECT_EQ(perform(actions::SendText{other_ssh.id, "ls\n"}, OperationClass::Effect),
            "error: that remote session is no longer active");

  // A real SSH worker that has not connected yet takes no text either.
  app.close_session(*app.shown_session());
  // A real connect to the silent peer stays in Connecting, and text is refused before anything is
  // queued.
  app.update(msg::Connect{ssh_profile.id}, document);
  ASSERT_EQ(app.current_status(), session::SessionStatus{session::Connecting{}});
  EXPECT_EQ(start(actions::SendText{ssh_profile.id, "ls\n"}), "error: text input requires a connected SSH terminal");
  EXPECT_TRUE(app.pending_operations().empty());
}

TEST_F(OperationsTest, TrustPinsTheObservedKeyAndConnectsAgain) {
  const actions::ObservedHostKey seen{kSeen.algorithm, kSeen.fingerprint};
  // Only an exact match of both the profile and the observed key is trusted. kPinned differs from
  // what was seen, and other_ssh observed nothing, so both are stale and no store file is created.
  observe(ssh_profile, ssh::NeedsTrust{kSeen});
  EXPECT_EQ(perform(actions::TrustSshHostKey{ssh_profile.id, {kPinned.algorithm, kPinned.fingerprint}},
                    OperationClass::Effect),
            "error: the observed SSH host key is stale; reconnect to inspect the current key");
  EXPECT_EQ(perform(actions::TrustSshHostKey{other_ssh.id, seen}, OperationClass::Effect),
            "error: the observed SSH host key is stale; reconnect to inspect the current key");
  EXPECT_FALSE(fs::exists(store_path));

  // The session id is captured before trusting so the test can show that trust reconnects the same
  // session rather than opening a new one.
  const SessionId observed = app.sessions().sessions_of(ssh_profile.id).front();
  EXPECT_EQ(start(actions::TrustSshHostKey{ssh_profile.id, seen}), "completed");
  EXPECT_TRUE(pinned(kSeen));
  // The same session connects again, to the server it now trusts.
  ASSERT_EQ(app.sessions().size(), 1u);
  // Generation goes to 1 after the single reconnect that trust triggers.
  EXPECT_EQ(app.sessions().find(observed)->generation, 1u);
  EXPECT_EQ(app.shown_session(), observed);
  EXPECT_TRUE(app.pending_operations().empty());
  EXPECT_FALSE(app.notice());
}

TEST_F(OperationsTest, TrustAndForgetReportWhyTheStoreRefused) {
  const actions::ObservedHostKey seen{kSeen.algorithm, kSeen.fingerprint};
  {
    // A store path without a private parent directory cannot be used at all.
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", "known-hosts.json", 1);
    // A bare file name has no parent folder, so trust and forget both fail before touching any
    // file. The variable is restored right after.
    observe(ssh_profile, ssh::NeedsTrust{kSeen});
    EXPECT_EQ(perform(actions::TrustSshHostKey{ssh_profile.id, seen}, OperationClass::Effect),
              "error: private SSH host-key storage is unavailable: SSH host-key store has no private parent directory");
    observe(ssh_profile, ssh::Changed{kPinned, kSeen});
    EXPECT_EQ(perform(actions::ForgetSshHostKey{ssh_profile.id}, OperationClass::Effect),
              "error: private SSH host-key storage is unavailable: SSH host-key store has no private parent directory");
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", store_path.c_str(), 1);
  }
  // A different pin must be forgotten before another key is trusted.
  ASSERT_TRUE(ssh::trust_host_key(store_path, "127.0.0.1", ssh_profile.port, kPinned));
  // A pin for kPinned already exists, so trusting kSeen is refused rather than overwriting it.
  observe(ssh_profile, ssh::NeedsTrust{kSeen});
  EXPECT_EQ(start(actions::TrustSshHostKey{ssh_profile.id, seen}),
            "error: could not save SSH host-key trust: a different trusted host key already exists; forget it before "
            "retrusting");
  // An unreadable store is reported, and left as it is.
  {
    // The store is replaced with text that cannot be parsed, with private permissions. The
    // loader's own error text is then expected verbatim inside the forget refusal.
    std::ofstream(store_path) << "not json";
    ::chmod(store_path.c_str(), 0600);
  }
  const std::string reader_text = ssh::load_known_hosts(store_path).error();
  observe(ssh_profile, ssh::Changed{kPinned, kSeen});
  EXPECT_EQ(start(actions::ForgetSshHostKey{ssh_profile.id}), "error: could not forget SSH host-key trust: " + reader_text);
  EXPECT_EQ(app.sessions().size(), 1u) << "a refused forget leaves the session";
  EXPECT_FALSE(app.notice());
}

TEST_F(OperationsTest, ForgetRemovesThePinAndEndsTheSessionEvenWithoutAPin) {
  // Pins are set for two ports on the same host, so the test can show that forgetting removes only
  // the target's entry.
  ASSERT_TRUE(ssh::trust_host_key(store_path, "127.0.0.1", ssh_profile.port, kPinned));
  ASSERT_TRUE(ssh::trust_host_key(store_path, "127.0.0.1", 2222, kPinned));
  observe(ssh_profile, ssh::NeedsTrust{kSeen});
  // Forget applies only to a Changed observation. After a NeedsTrust observation it is refused and
  // the pin stays.
  EXPECT_EQ(perform(actions::ForgetSshHostKey{ssh_profile.id}, OperationClass::Effect),
            "error: only the currently observed changed SSH host key can be forgotten");
  EXPECT_TRUE(pinned(kPinned));

  observe(ssh_profile, ssh::Changed{kPinned, kSeen});
  // Forgetting a changed key removes the target's pin and closes the session that observed it. The
  // pin for port 2222 survives.
  EXPECT_EQ(perform(actions::ForgetSshHostKey{ssh_profile.id}, OperationClass::Effect), "done");
  EXPECT_TRUE(app.sessions().empty());
  const auto store = ssh::load_known_hosts(store_path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->entries.size(), 1u) << "only this target's pin goes";
  EXPECT_EQ(store->entries[0].port, 2222);

  observe(ssh_profile, ssh::Changed{kPinned, kSeen});
  // A second forget finds no pin for the target, yet it still completes, ends the session and
  // returns to the list.
  EXPECT_EQ(start(actions::ForgetSshHostKey{ssh_profile.id}), "completed");
  EXPECT_TRUE(app.sessions().empty());
  EXPECT_EQ(app.screen(), Screen{screen::List{}});
  EXPECT_FALSE(app.notice());
}

// Trusting and forgetting a host key decide alike whether the window's sheets ask for it or
// automation does: what the session observed, at the address the profile still names.
TEST_F(OperationsTest, TrustAndForgetDecideAlikeFromTheSheetAndFromAutomation) {
  struct Case {
    const char* what;
    // True runs a trust request, false a forget request.
    bool trust;  // else forget
    std::optional<ssh::HostKeyCheck> observed;
    bool moved;          // the profile names another address meanwhile
    bool pinned_before;  // kPinned is pinned for the target first
    bool seen_pinned;    // kSeen is pinned afterwards
    bool pins_left;      // the target keeps a pin afterwards
    bool session_left;   // the session that observed it is still there
  };
  // "trust a changed key" is refused because a different pin exists. "forget a changed key with no
  // pin" still ends the session. A moved profile makes every observation stale.
  const Case cases[] = {
      {"trust a new key", true, ssh::NeedsTrust{kSeen}, false, false, true, true, true},
      {"trust with nothing observed", true, std::nullopt, false, false, false, false, true},
      {"trust a key seen at the old address", true, ssh::NeedsTrust{kSeen}, true, false, false, false, true},
      {"trust a changed key", true, ssh::Changed{kPinned, kSeen}, false, true, false, true, true},
      {"forget a changed key", false, ssh::Changed{kPinned, kSeen}, false, true, false, false, false},
      {"forget a changed key with no pin", false, ssh::Changed{kPinned, kSeen}, false, false, false, false, false},
      {"forget a new key", false, ssh::NeedsTrust{kSeen}, false, false, false, false, true},
      {"forget at the old address", false, ssh::Changed{kPinned, kSeen}, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    // Each case runs twice, through the window's request and confirm messages and through perform,
    // and both must leave the same store and sessions.
    for (const bool sheet : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (sheet ? " (sheet)" : " (automation)"));
      // Each run starts from an empty store, plus kPinned when the case asks for it.
      fs::remove(store_path);
      if (c.pinned_before) {
        ASSERT_TRUE(ssh::trust_host_key(store_path, "127.0.0.1", ssh_profile.port, kPinned));
      }
      // The session list is copied because closing sessions changes the list being iterated.
      for (const auto& s : std::vector(app.sessions().sessions_of(ssh_profile.id))) app.close_session(s);
      app.show_preview(ssh_profile.id, session::Failed{"refused"}, {.observation = c.observed});
      const SessionId observed = *app.shown_session();
      // The profile is moved to another host after the observation, so the observed key no longer
      // belongs to the address the profile names.
      if (c.moved) {
        auto moved = ssh_profile;
        moved.host = "127.0.0.2";
        doc::upsert_profile(document, moved);
        app.document_changed(document);
      }
      if (sheet) {
        if (c.trust) {
          app.update(msg::RequestTrustHostKey{observed}, document);
        } else {
          app.update(msg::RequestForgetHostKey{observed}, document);
        }
        // Confirms only if the request raised a confirmation; a refused request leaves nothing to
        // confirm.
        if (app.confirmation_pending()) app.update(msg::ConfirmPending{}, document);
      } else if (c.trust) {
        (void)perform(actions::TrustSshHostKey{ssh_profile.id, {kSeen.algorithm, kSeen.fingerprint}},
                      OperationClass::Effect);
      } else {
        (void)perform(actions::ForgetSshHostKey{ssh_profile.id}, OperationClass::Effect);
      }
      const auto store = ssh::load_known_hosts(store_path);
      // Entries are counted by port alone, and an unreadable or missing store counts as zero pins.
      const auto target_pins = store ? std::count_if(store->entries.begin(), store->entries.end(),
                                                     [&](const auto& e) { return e.port == ssh_profile.port; })
                                     : 0;
      EXPECT_EQ(pinned(kSeen), c.seen_pinned);
      EXPECT_EQ(target_pins > 0, c.pins_left);
      EXPECT_EQ(app.sessions().find(observed) != nullptr, c.session_left);
      // Whenever the seen key ends up pinned, the observing session must have reconnected once.
      if (c.seen_pinned) {
        EXPECT_EQ(app.sessions().find(observed)->generation, 1u) << "connects again";
      }
      // The original host is restored so the next run is not left with the moved address.
      doc::upsert_profile(document, ssh_profile);
      app.document_changed(document);
    }
  }
}

TEST_F(OperationsTest, BackgroundConnectsArePolledUntilTheyFailAndASecondJoinsTheFirst) {
  // The started connect creates one session against the silent peer, and its ConnectPending entry
  // refers to that session.
  EXPECT_EQ(start(actions::Connect{ssh_profile.id}), "started");
  ASSERT_EQ(app.pending_operations().size(), 1u);
  const auto& pending = std::get<ConnectPending>(app.pending_operations().front());
  ASSERT_EQ(app.sessions().size(), 1u);
  EXPECT_EQ(pending.session, app.sessions().sessions().front().id);

  EXPECT_EQ(poll(kFirst), "nothing");
  // Polling an id that has started nothing answers "nothing" rather than an error.
  EXPECT_EQ(poll(kSecond), "nothing") << "another invocation's poll";
  // A second connect while the login is under way joins it instead of starting another.
  EXPECT_EQ(start(actions::Connect{ssh_profile.id}, kSecond), "started");
  // The second start joins the first login, so there is still only one session, and each id will
  // get its own answer.
  EXPECT_EQ(app.sessions().size(), 1u);
  EXPECT_EQ(start(actions::ShowConnections{}, kSecond), "error: view operations do not start background work");

  // The peer goes away: the handshake fails and both polls report the real error.
  peer.close();
  // Closing the peer makes the handshake fail. Both joined ids receive the transport error, and
  // after that nothing is pending.
  for (const auto& id : {kFirst, kSecond}) {
    const std::string answer = poll_until_answered(id);
    EXPECT_TRUE(answer.starts_with("failed remote.connect_failed: connect: ")) << answer;
  }
  EXPECT_TRUE(app.pending_operations().empty());
  EXPECT_EQ(poll(), "nothing");
  EXPECT_FALSE(app.notice());
}

TEST_F(OperationsTest, APendingConnectFollowsItsOwnSession) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool cancel;
    std::string answer;
    std::size_t sessions_after;
  };
  const std::string replaced = "failed remote.session_replaced: the connection attempt was superseded by a newer session";
  const std::string closed = "failed remote.connection_closed: remote connection closed before it became ready";
  const std::string cancelled = "cancelled: remote connection attempt cancelled";
  // A pending connect is tied only to its own session. Sessions opened beside it leave it pending,
  // while a restart or close of its session ends it. Cancelling removes the connecting session but
  // leaves sessions the user opened.
  const Case cases[] = {
      // Other sessions come and go beside it.
      {"the user connects elsewhere", [&] { app.update(msg::Connect{rdp.id}, document); }, false, "nothing", 2},
      {"the user opens another session of the profile", [&] { app.update(msg::Connect{ssh_profile.id}, document); },
       false, "nothing", 2},
      {"the user starts it again", [&] { app.restart_session(app.sessions().sessions().front().id); }, false, replaced,
       1},
      {"the session is closed", [&] { app.close_session(app.sessions().sessions().front().id); }, false, closed, 0},
      {"cancelled while still connecting", [] {}, true, cancelled, 0},
      {"cancelled after the user opened another", [&] { app.update(msg::Connect{rdp.id}, document); }, true,
       cancelled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(start(actions::Connect{ssh_profile.id}), "started");
    // Runs after the start and before the poll, so the poll sees the pending connect in the
    // changed state.
    c.meanwhile();
    EXPECT_EQ(poll(kFirst, c.cancel), c.answer);
    EXPECT_EQ(app.sessions().size(), c.sessions_after);
    // Each case starts from no session and nothing pending.
    if (c.answer == "nothing") {
      EXPECT_EQ(poll(kFirst, true), cancelled);
    }
    // Each case must end with nothing pending. Any sessions left over are then closed so the next
    // case starts from none.
    EXPECT_TRUE(app.pending_operations().empty());
    while (!app.sessions().empty()) app.close_session(app.sessions().sessions().front().id);
  }
  EXPECT_FALSE(app.notice());
}

}  // namespace
}  // namespace remote::app
