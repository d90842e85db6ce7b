/*
 * Checks how RemoteApp keeps its profile list in step with the shared document. Edits go out as
 * actions dispatched through the test action host, which commits them and records each one in its
 * journal. The app's own list changes only when document_changed is called. The tests cover form
 * validation and which fields a save keeps, how the first sync seeds or replaces the local list,
 * how selection survives a sync, a failed dispatch, and the offer to import hosts from the user's
 * OpenSSH config.
 */
#include <gtest/gtest.h>

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "app_test_support.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "kivo/testing/scoped_env.h"
#include "kivo/testing/temp_dir.h"
#include "kivo/ui/offscreen.h"

#include <fstream>

namespace remote::app {
namespace {

using doc::ConnectionKind;

using testing::profile;

class DocSyncTest : public ::testing::Test {
 protected:
  // Every app shares the fixture's host, so the journal records dispatches from each app a test
  // makes.
  std::unique_ptr<RemoteApp> make_app(std::vector<doc::ConnectionProfile> profiles = {}) {
    auto app = std::make_unique<RemoteApp>(std::move(profiles), std::vector<DiscoveredDevice>{});
    app->attach_action_host(host);
    return app;
  }
  // Sets the three text fields directly with no key events; the form's kind stays whatever was
  // opened or set.
  void fill_form(RemoteApp& app, const char* name, const char* host_text, const char* port) {
    app.set_field_text(kNameField, name);
    app.set_field_text(kHostField, host_text);
    app.set_field_text(kPortField, port);
  }

  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  kivo::doc::Document document;
};

// The saved name loses its surrounding spaces, the port text becomes 2222, and last_used starts as
// "Never".
TEST_F(DocSyncTest, SavingANewProfileDispatchesAnUpsertAndTheListFollowsTheDocument) {
  auto app = make_app();
  app->document_changed(document);
  app->update(msg::OpenNewForm{}, document);
  fill_form(*app, "  Build Box ", "build.example.net", "2222");
  app->update(msg::SaveForm{}, document);

  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  EXPECT_TRUE(app->profiles().empty());  // nothing until the document reports the change
  const auto stored = doc::read_profiles(document);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Build Box");
  EXPECT_EQ(stored[0].port, 2222);
  EXPECT_EQ(stored[0].last_used, "Never");
  EXPECT_EQ(document.pending_ops(), 0u);  // committed by the dispatch
  ASSERT_EQ(host->journal.entries().size(), 1u);
  EXPECT_EQ(host->journal.entries().back().caller->label, "Upsert connection");

  app->document_changed(document);
  ASSERT_EQ(app->profiles().size(), 1u);
  // The new profile becomes the selection once the list arrives.
  EXPECT_EQ(app->selected(), stored[0].id);
}

// favorite, presence and last_used are not form fields, so saving a renamed profile must carry
// them over from the stored copy.
TEST_F(DocSyncTest, SavingAnEditedProfileKeepsWhatTheFormDoesNotCarry) {
  auto saved = profile("Lab");
  saved.favorite = true;
  saved.presence = doc::Presence::Online;
  saved.last_used = "2h ago";
  doc::upsert_profile(document, saved);
  ASSERT_TRUE(document.commit());
  auto app = make_app();
  app->document_changed(document);
  app->update(msg::OpenEditForm{saved.id}, document);
  app->set_field_text(kNameField, "Lab West");
  app->update(msg::SaveForm{}, document);
  app->document_changed(document);
  ASSERT_EQ(app->profiles().size(), 1u);
  EXPECT_EQ(app->profiles()[0].name, "Lab West");
  EXPECT_TRUE(app->profiles()[0].favorite);
  EXPECT_EQ(app->profiles()[0].presence, doc::Presence::Online);
  EXPECT_EQ(app->profiles()[0].last_used, "2h ago");
}

// Focus is put on the user field before each save. A failed save moves focus to the first field
// with a problem, and always stays on the form.
TEST_F(DocSyncTest, AFormWithProblemsIsNotSavedAndFocusGoesToTheFirstOne) {
  struct Case {
    const char* name;
    const char* host_text;
    const char* port;
    ConnectionKind kind;
    std::optional<int> focused;
  };
  const Case cases[] = {
      {"", "h", "22", ConnectionKind::Ssh, kNameField},
      {"n", " ", "22", ConnectionKind::Ssh, kHostField},
      {"n", "not-an-endpoint", "", ConnectionKind::Kivo, kHostField},
      {"n", "h", "", ConnectionKind::Ssh, kPortField},
      {"n", "h", "0", ConnectionKind::Ssh, kUserField},  // focus stays where it was
  };
  for (const auto& c : cases) {
    auto app = make_app();
    app->update(msg::OpenNewForm{}, document);
    app->update(msg::SetKind{c.kind}, document);
    fill_form(*app, c.name, c.host_text, c.port);
    app->update(msg::FocusField{kUserField}, document);
    app->update(msg::SaveForm{}, document);
    EXPECT_TRUE(app->problem_visibility().save_attempted) << c.name << c.host_text << c.port;
    EXPECT_EQ(app->focused_field(), c.focused) << c.name << c.host_text << c.port;
    EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
  }
  // No case reached the document or the action host.
  EXPECT_TRUE(doc::read_profiles(document).empty());
  EXPECT_TRUE(host->journal.entries().empty());
}

// While the first sync is pending, a local list is written into an empty document. An app with no
// local profiles is marked synced without queuing any operation.
TEST_F(DocSyncTest, FirstSynchronisationSeedsAnEmptyDocumentFromTheLocalList) {
  const auto a = profile("Alpha");
  const auto b = profile("Beta", true);
  auto app = make_app({a, b});
  EXPECT_TRUE(app->first_document_sync_pending());
  app->document_changed(document);
  EXPECT_FALSE(app->first_document_sync_pending());
  EXPECT_EQ(doc::read_profiles(document).size(), 2u);

  kivo::doc::Document empty;
  auto nothing = make_app();
  nothing->document_changed(empty);
  EXPECT_TRUE(nothing->document_synced());
  EXPECT_EQ(empty.pending_ops(), 0u);
}

// When the document already holds profiles, the first sync takes them, drops the local list and
// selects the stored profile.
TEST_F(DocSyncTest, FirstSynchronisationWithStoredProfilesReplacesTheLocalList) {
  const auto stored = profile("Stored");
  doc::upsert_profile(document, stored);
  auto app = make_app({profile("Local")});
  app->document_changed(document);
  ASSERT_EQ(app->profiles().size(), 1u);
  EXPECT_EQ(app->profiles()[0].id, stored.id);
  EXPECT_EQ(app->selected(), stored.id);
}

// A sync that finds the same profiles leaves the selection and the open form alone.
TEST_F(DocSyncTest, AnUnchangedListKeepsSelectionAndScreen) {
  const auto a = profile("Alpha");
  const auto b = profile("Beta");
  doc::upsert_profile(document, a);
  doc::upsert_profile(document, b);
  auto app = make_app();
  app->document_changed(document);
  app->update(msg::Select{b.id}, document);
  app->update(msg::OpenNewForm{}, document);
  app->document_changed(document);
  EXPECT_EQ(app->selected(), b.id);
  EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
  // A removed selection is repaired to the first visible profile.
  doc::delete_profile(document, b.id);
  app->document_changed(document);
  EXPECT_EQ(app->selected(), a.id);
}

TEST_F(DocSyncTest, FavouriteTogglesAtOnceAndAFailedDispatchIsOnlyLogged) {
  const auto a = profile("Alpha");
  doc::upsert_profile(document, a);
  auto app = make_app();
  app->document_changed(document);
  app->update(msg::ToggleFavorite{a.id}, document);
  EXPECT_TRUE(app->profiles()[0].favorite);
  EXPECT_TRUE(doc::read_profiles(document)[0].favorite);

  // Without a decoder the dispatch fails: the local toggle shows until the next sync.
  host->registry = kivo::actions::ActionRegistry();
  ::testing::internal::CaptureStderr();
  app->update(msg::ToggleFavorite{a.id}, document);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("action dispatch failed: "), std::string::npos) << log;
  // Locally the second toggle shows false while the document still says true, and no notice is
  // raised.
  EXPECT_FALSE(app->profiles()[0].favorite);
  EXPECT_FALSE(app->notice());
  // Any later document change, here a rename, rereads the list, so the document's favourite comes
  // back.
  doc::rename_profile(document, a.id, "Alpha 2");
  app->document_changed(document);
  EXPECT_TRUE(app->profiles()[0].favorite);
  EXPECT_EQ(app->profiles()[0].name, "Alpha 2");
}

// The config has three Host entries. The wildcard one is skipped, so the offer counts two, and it
// disappears once profiles exist.
TEST_F(DocSyncTest, AnEmptyListOffersTheHostsOfTheUsersOpenSshConfiguration) {
  kivo::testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "config") << "Host build\n  HostName build.example.net\n  User ana\n  Port 2222\n"
                                                    "Host *.internal\n  User ops\n"
                                                    "Host nas\n";
  const kivo::testing::ScopedEnv at_home("HOME", home.path().string());
  auto app = make_app();
  kivo::ui::offscreen::OffscreenWindow window(*app, 1280, 800);
  window.set_document(&document);
  app->document_changed(document);
  window.paint();
  const auto* offer = window.access_tree().find("remote.connections.import-openssh");
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->label, "Import 2 hosts from ~/.ssh/config");  // the wildcard entry is no host
  EXPECT_TRUE(offer->bounds.has_value());

  // Invoking the offer writes the profiles to the document; document_changed is still needed
  // before the app lists them.
  ASSERT_TRUE(window.semantic_action("remote.connections.import-openssh", {}));
  app->document_changed(document);
  const auto stored = doc::read_profiles(document);
  ASSERT_EQ(stored.size(), 2u);
  const auto build = std::find_if(stored.begin(), stored.end(), [](const auto& p) { return p.name == "build"; });
  ASSERT_NE(build, stored.end());
  EXPECT_EQ(build->host, "build.example.net");
  EXPECT_EQ(build->port, 2222);
  EXPECT_EQ(build->user, "ana");
  // Imported profiles use public-key auth and keep HostName, User and Port from the config.
  EXPECT_EQ(build->auth, doc::ConnectionAuth::PublicKey);
  ASSERT_TRUE(app->selected().has_value());
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const auto& p) { return p.id == *app->selected(); }));
  window.paint();
  // With profiles stored, the offer is gone from the access tree.
  EXPECT_EQ(window.access_tree().find("remote.connections.import-openssh"), nullptr);
}

}  // namespace
}  // namespace remote::app
