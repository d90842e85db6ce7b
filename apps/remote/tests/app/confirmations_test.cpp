/*
 * Drives RemoteApp's confirmation sheets from start to finish. A request message opens a pending
 * confirmation, and ConfirmPending or CancelPending then resolves it against the document as it
 * stands at that moment. Each test gets a private temporary directory, and REMOTE_SSH_KNOWN_HOSTS
 * points at a known-hosts file inside it, so host-key pins are checked by looking at that file.
 * Sessions that met a host key are faked through show_preview. edit_elsewhere imitates another
 * device by rewriting the document and calling document_changed while a sheet is still open.
 * Notices are compared as exact strings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "app_test_support.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "kivo/testing/scoped_env.h"
#include "ssh/known_hosts.h"

namespace remote::app {
namespace {

using session::SessionStatus;

// Each call makes a fresh random id, so two profiles built from the same name are still distinct
// profiles.
doc::ConnectionProfile ssh_profile(std::string name) {
  doc::ConnectionProfile p;
  p.id = kivo::Uuid::new_v4();
  p.name = std::move(name);
  p.host = "127.0.0.1";
  p.port = 1;  // nothing listens there: a real start fails at once
  p.user = "nobody";
  return p;
}

// Two identities of the same key type that differ only in fingerprint; the tests use them as the
// key first seen and a different key seen later.
const ssh::HostKeyIdentity kKey{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
const ssh::HostKeyIdentity kOtherKey{"ssh-ed25519", "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};

class ConfirmationsTest : public ::testing::Test {
 protected:
  // The directory name includes a fresh UUID, and permissions are narrowed to the owner because
  // the host-key store refuses a parent open to group or others, as
  // StoreProblemsAreReportedWithTheirText shows. REMOTE_LIVE_SESSIONS is set, even though it is
  // empty; AnUnavailableTransportStartsAtOnceWithoutASheet unsets it to reach the path that has no
  // sheet.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("remote-confirm-" + kivo::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv("REMOTE_SSH_KNOWN_HOSTS", (dir / "known-hosts.json").c_str(), 1);
    ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
    ::setenv("REMOTE_SSH_PASSWORD", "x", 1);
    // The app is built with an empty profile list, so the Lab profile is known only because
    // document_changed reads it from the document.
    profile = ssh_profile("Lab");
    document = kivo::doc::Document();
    doc::upsert_profile(document, profile);
    app = std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{}, std::vector<DiscoveredDevice>{});
    app->attach_action_host(host);
    app->document_changed(document);
  }
  // The app is reset first, then the directory and environment are cleared, so a following SetUp,
  // including the manual one in OnlyTargetChangesBlockAConfirmation, starts from nothing.
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir);
    ::unsetenv("REMOTE_SSH_KNOWN_HOSTS");
    ::unsetenv("REMOTE_LIVE_SESSIONS");
    ::unsetenv("REMOTE_SSH_PASSWORD");
  }
  // A session of the profile whose handshake met `check`; it is shown.
  SessionId observe(ssh::HostKeyCheck check) {
    // The failure kind follows the observation: Changed gives HostKeyChanged and any other
    // observation gives HostKeyUnknown.
    const auto kind = std::holds_alternative<ssh::Changed>(check) ? session::FailureKind::HostKeyChanged
                                                                 : session::FailureKind::HostKeyUnknown;
    // show_preview makes this session the shown one, which is why shown_session is dereferenced
    // without a check.
    app->show_preview(profile.id, session::Failed{"refused", kind}, {.observation = std::move(check)});
    return *app->shown_session();
  }
  // Short-circuits to false when no session is shown, before profile_of is asked.
  bool shows_profile() const { return app->shown_session() && app->profile_of(*app->shown_session())->id == profile.id; }
  // Another device edits the profile while a sheet is open.
  void edit_elsewhere(const std::function<void(doc::ConnectionProfile&)>& change) {
    // Takes the first stored profile, which is the only one in this fixture, and writes back a
    // changed copy under the same id, so the app sees an update to the very profile the sheet
    // refers to.
    auto edited = doc::read_profiles(document).at(0);
    change(edited);
    doc::upsert_profile(document, edited);
    app->document_changed(document);
  }

  std::filesystem::path dir;
  // The journal of this shared test host records each dispatched action; the delete test reads its
  // last label.
  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  kivo::doc::Document document;
  doc::ConnectionProfile profile;
  std::unique_ptr<RemoteApp> app;
};

// Connecting starts nothing on request. Only ConfirmPending creates the session, shows it and
// marks the profile's last use as "just now".
TEST_F(ConfirmationsTest, ConnectOpensASheetAndConfirmingStartsTheSession) {
  app->update(msg::RequestConnect{profile.id}, document);
  ASSERT_TRUE(app->confirmation_pending());
  EXPECT_TRUE(std::holds_alternative<ConfirmConnect>(*app->pending_confirmation()));
  EXPECT_TRUE(app->sessions().empty());
  app->update(msg::ConfirmPending{}, document);
  EXPECT_FALSE(app->confirmation_pending());
  EXPECT_EQ(app->sessions().size(), 1u);
  EXPECT_TRUE(shows_profile());
  EXPECT_EQ(app->find_profile(profile.id)->last_used, "just now");
}

TEST_F(ConfirmationsTest, AnUnavailableTransportStartsAtOnceWithoutASheet) {
  ::unsetenv("REMOTE_LIVE_SESSIONS");
  app->update(msg::RequestConnect{profile.id}, document);
  EXPECT_FALSE(app->confirmation_pending());
  ASSERT_TRUE(app->current_status());
  // Without live sessions granted, the request skips the sheet and goes straight to an Unavailable
  // status, and last_used stays "Never".
  EXPECT_EQ(*app->current_status(),
            SessionStatus{session::Unavailable{"SSH is installed, but this build has not been granted live network access."}});
  EXPECT_EQ(app->find_profile(profile.id)->last_used, "Never");
}

// Each case opens a delete sheet, edits the profile elsewhere, then confirms. Changes to host,
// port, user or auth cancel the delete with a notice. Name, favourite and group changes let it go
// through.
TEST_F(ConfirmationsTest, OnlyTargetChangesBlockAConfirmation) {
  struct Case {
    const char* what;
    std::function<void(doc::ConnectionProfile&)> change;
    bool blocks;
  };
  const Case cases[] = {
      {"rename", [](auto& p) { p.name = "Lab 2"; }, false},
      {"favourite", [](auto& p) { p.favorite = true; }, false},
      {"group", [](auto& p) { p.group = "x"; }, false},
      {"host", [](auto& p) { p.host = "10.0.0.1"; }, true},
      {"port", [](auto& p) { p.port = 2; }, true},
      {"user", [](auto& p) { p.user = "root"; }, true},
      {"auth", [](auto& p) { p.auth = doc::ConnectionAuth::PublicKey; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh fixture; the one gtest set up is torn down first.
    TearDown();
    SetUp();
    app->update(msg::RequestDelete{profile.id}, document);
    edit_elsewhere(c.change);
    app->update(msg::ConfirmPending{}, document);
    // The document holds only this one profile, so an empty list means the delete happened.
    const bool deleted = doc::read_profiles(document).empty();
    EXPECT_EQ(deleted, !c.blocks) << c.what;
    // The notice is checked only for the blocking cases; for the others the delete itself is the
    // result.
    if (c.blocks) {
      EXPECT_EQ(app->notice(),
                "This connection changed while confirmation was open. Review the current profile, then try again.")
          << c.what;
    }
  }
}

// With two profiles and the first one selected, deleting it moves the selection to the other.
TEST_F(ConfirmationsTest, DeleteRemovesAtOnceAndRepairsTheSelection) {
  auto other = ssh_profile("Other");
  doc::upsert_profile(document, other);
  app->document_changed(document);
  app->update(msg::Select{profile.id}, document);
  app->update(msg::RequestDelete{profile.id}, document);
  app->update(msg::ConfirmPending{}, document);
  // The app's list is already down to one without another document_changed call.
  EXPECT_EQ(app->profiles().size(), 1u);
  EXPECT_EQ(app->selected(), other.id);
  EXPECT_EQ(doc::read_profiles(document).size(), 1u);
  // The delete went out through the action host under the label "Delete connection".
  EXPECT_EQ(host->journal.entries().back().caller->label, "Delete connection");
}

// Confirming the delete while the profile's own edit form is open returns the screen to the list.
TEST_F(ConfirmationsTest, DeletingFromItsEditFormLeavesTheForm) {
  app->update(msg::OpenEditForm{profile.id}, document);
  app->update(msg::RequestDelete{profile.id}, document);
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->screen(), Screen{screen::List{}});
  // Nothing left on screen saves the deleted profile back under its id.
  app->update(msg::SaveForm{}, document);
  // Checked by id across every remaining profile, so any profile still carrying the deleted id
  // fails.
  for (const auto& p : doc::read_profiles(document)) EXPECT_NE(p.id, profile.id);
}

// The key was observed at the old host. Once another device changes the host, a trust request for
// that session opens no sheet, and no known-hosts file is written.
TEST_F(ConfirmationsTest, AKeySeenAtTheOldAddressIsNotTrustedForANewOne) {
  const SessionId seen = observe(ssh::NeedsTrust{kKey});
  edit_elsewhere([](auto& p) { p.host = "10.0.0.9"; });
  app->update(msg::RequestTrustHostKey{seen}, document);
  EXPECT_FALSE(app->confirmation_pending());
  EXPECT_EQ(app->notice(),
            "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be reviewed again.");
  EXPECT_FALSE(std::filesystem::exists(dir / "known-hosts.json"));
}

// Two empty paths: a delete sheet whose profile vanished before confirming, and a connect request
// for an id that never existed.
TEST_F(ConfirmationsTest, RemovedProfilesAndEmptyConfirmations) {
  app->update(msg::RequestDelete{profile.id}, document);
  doc::delete_profile(document, profile.id);
  app->document_changed(document);
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "The saved connection was removed before confirmation.");

  // A fresh UUID that no profile uses.
  const auto missing = kivo::Uuid::new_v4();
  app->update(msg::RequestConnect{missing}, document);
  EXPECT_EQ(app->notice(), "That saved connection no longer exists.");
  // Confirming nothing changes nothing; cancelling nothing still says so.
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "That saved connection no longer exists.");
  app->update(msg::CancelPending{}, document);
  EXPECT_EQ(app->notice(), "Action cancelled. No connection or profile was changed.");
}

// A plain failure with no observation leaves nothing to trust. Then a sheet opened for the first
// session's key is confirmed after that session closed and a new one saw kOtherKey, so nothing is
// pinned. A new request for the second session then pins kOtherKey.
TEST_F(ConfirmationsTest, TrustPinsTheObservedKeyOnlyWhileItIsStillTheSame) {
  app->show_preview(profile.id, session::Failed{"refused"});
  app->update(msg::RequestTrustHostKey{*app->shown_session()}, document);
  EXPECT_EQ(app->notice(),
            "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be reviewed again.");
  EXPECT_FALSE(app->confirmation_pending());

  const SessionId first = observe(ssh::NeedsTrust{kKey});
  app->update(msg::RequestTrustHostKey{first}, document);
  ASSERT_TRUE(app->confirmation_pending());
  // The session went away meanwhile (the server presented yet another key to a new one).
  app->close_session(first);
  const SessionId second = observe(ssh::NeedsTrust{kOtherKey});
  // The open sheet still names kKey, which no longer matches what is observed, so the confirm is
  // refused.
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "The observed SSH host key changed before it was trusted. Review it again.");
  EXPECT_FALSE(std::filesystem::exists(dir / "known-hosts.json"));

  app->update(msg::RequestTrustHostKey{second}, document);
  app->update(msg::ConfirmPending{}, document);
  // The store file now exists and holds exactly the one pinned identity.
  const auto store = ssh::load_known_hosts(dir / "known-hosts.json");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries[0].identity, kOtherKey);
  // The same tab connects again.
  EXPECT_EQ(app->shown_session(), second);
  // The same session id with generation 1 shows that the tab reconnected, not that a new session
  // was made.
  EXPECT_EQ(app->sessions().find(second)->generation, 1u);
}

// A key made with ssh-keygen: its known_hosts line and its fingerprint.
struct MadeKey {
  std::string line;
  ssh::HostKeyIdentity identity;
};
MadeKey make_host_key(const std::filesystem::path& dir, const std::string& name) {
  const auto path = dir / name;
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -C '' -f " + path.string()).c_str()) != 0) return {};
  std::ifstream pub(path.string() + ".pub");
  std::string type, blob;
  pub >> type >> blob;
  const auto fingerprint = dir / (name + ".fp");
  if (std::system(("ssh-keygen -lf " + path.string() + ".pub > " + fingerprint.string()).c_str()) != 0) return {};
  std::ifstream fp(fingerprint);
  std::string bits, sha;
  // ssh-keygen -l prints the bit count before the fingerprint, so the first field is read and
  // dropped.
  fp >> bits >> sha;
  return {type + " " + blob, {type, sha}};
}

// HOME points at a scratch home whose known_hosts lists `listed` for the profile's target. The
// sheet's note agrees when shown that key, and raises an alarm naming the listed key's type when
// shown `other`.
TEST_F(ConfirmationsTest, TheTrustSheetSaysWhatTheUsersOwnKnownHostsSay) {
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".ssh");
  const kivo::testing::ScopedEnv at_home("HOME", home.string());
  const auto listed = make_host_key(dir, "listed");
  const auto other = make_host_key(dir, "other");
  ASSERT_FALSE(listed.line.empty());
  ASSERT_FALSE(other.line.empty());
  // The bracketed [host]:port form is how OpenSSH known_hosts names a host on a non-default port.
  std::ofstream(home / ".ssh" / "known_hosts") << "[127.0.0.1]:1 " << listed.line << "\n";
  struct Case {
    ssh::HostKeyIdentity key;
    std::string note;
    bool alarm;
  };
  const Case cases[] = {
      {listed.identity, "This key matches the one in your OpenSSH known_hosts for this host.", false},
      {other.identity, "Warning: your OpenSSH known_hosts lists a different key for this host (ssh-ed25519). Do not "
                       "trust this one unless you know why it changed.", true},
  };
  for (const Case& c : cases) {
    // Opened straight from profile and key, with no session, and cancelled after each case so the
    // next case starts with no pending sheet.
    app->open_trust_confirmation(profile.id, c.key);
    ASSERT_TRUE(app->pending_confirmation());
    const auto texts = sheet_text(*app->pending_confirmation(), profile.name);
    EXPECT_EQ(texts.note, c.note);
    EXPECT_EQ(texts.alarm, c.alarm);
    app->update(msg::CancelPending{}, document);
  }
  // Nothing about it is pinned: only the sheet knows.
  EXPECT_FALSE(std::filesystem::exists(dir / "known-hosts.json"));
}

// A pin is written first. Forgetting is refused for a session that only failed, and allowed for
// one that met a changed key, which removes the pin, ends the session and returns to the list.
// Repeating with no pin left still ends the session but reports that nothing was found.
TEST_F(ConfirmationsTest, ForgetRemovesThePinAndEndsTheSession) {
  // Writes the pin for the profile's host and port straight to the store, with no sheet involved.
  ASSERT_TRUE(ssh::trust_host_key(dir / "known-hosts.json", profile.host, profile.port, kKey));
  app->show_preview(profile.id, session::Failed{"refused"});
  app->update(msg::RequestForgetHostKey{*app->shown_session()}, document);
  EXPECT_EQ(app->notice(),
            "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target first.");
  // The plain failed session is closed so that the sessions checked below come only from observe.
  app->close_session(*app->shown_session());
  const SessionId changed = observe(ssh::Changed{kKey, kOtherKey});
  app->update(msg::RequestForgetHostKey{changed}, document);
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "Forgot the local SSH host-key pin. Reconnect to review the next key before trusting it.");
  EXPECT_TRUE(app->sessions().empty());
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  // The store file remains after the forget, but it holds no entries.
  EXPECT_TRUE(ssh::load_known_hosts(dir / "known-hosts.json")->entries.empty());

  // No pin to remove: the session that met the changed key is over all the same.
  const SessionId again = observe(ssh::Changed{kKey, kOtherKey});
  app->update(msg::RequestForgetHostKey{again}, document);
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "No local SSH host-key pin was found for this target. Reconnect to review its key.");
  EXPECT_TRUE(app->sessions().empty());
}

// Adding group read to the parent makes the store refuse it. The notice is a fixed prefix followed
// by the store's own error text.
TEST_F(ConfirmationsTest, StoreProblemsAreReportedWithTheirText) {
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
  const SessionId seen = observe(ssh::NeedsTrust{kKey});
  app->update(msg::RequestTrustHostKey{seen}, document);
  app->update(msg::ConfirmPending{}, document);
  EXPECT_EQ(app->notice(), "Could not use private SSH host-key storage: SSH host-key store parent must not be "
                           "accessible to group or other users");
}

// While a connect sheet is open, navigation and shortcuts do nothing, Escape cancels the sheet,
// and the sheet's own confirm action connects.
TEST_F(ConfirmationsTest, WhileASheetIsOpenOnlyItsButtonsAct) {
  app->update(msg::RequestConnect{profile.id}, document);
  const kivo::ui::EventContext context{.document = &document};
  EXPECT_FALSE(app->semantic_action("remote.nav.list", {kivo::ui::a11y::SemanticActionKind::Primary}, context));
  // Control-N opens no form here; the screen stays on the list and the sheet stays open.
  app->on_event(kivo::ui::KeyEvent{.key = kivo::ui::Key::character("n"), .modifiers = {.control = true}}, context);
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  EXPECT_TRUE(app->confirmation_pending());
  app->on_event(kivo::ui::KeyEvent{.key = kivo::ui::Key::named("Escape")}, context);
  EXPECT_FALSE(app->confirmation_pending());
  EXPECT_EQ(app->notice(), "Action cancelled. No connection or profile was changed.");
  app->update(msg::RequestConnect{profile.id}, document);
  EXPECT_FALSE(app->notice());  // opening a connect sheet clears the notice
  EXPECT_TRUE(app->semantic_action("remote.confirmation.confirm", {kivo::ui::a11y::SemanticActionKind::Primary},
                                   context));
  EXPECT_TRUE(shows_profile());
}

}  // namespace
}  // namespace remote::app
