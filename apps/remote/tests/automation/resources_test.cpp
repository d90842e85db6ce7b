// The resource tree automation reads: what it offers for the stored profiles and the live
// session, with the labels, payloads, risks and availability a caller relies on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "actions/action_json.h"
#include "app/remote_app.h"
#include "doc/store.h"
#include "kivo/doc/document.h"

namespace remote::app {
namespace {

using kivo::actions::ActionSpec;
using kivo::actions::EncodedAction;
using kivo::actions::Resource;
using nlohmann::json;

// Builds a profile with a fresh random id on each call, so two profiles with the same name still
// become distinct resources. The default of SSH with a password is the case the Connect checks
// expect to be available.
doc::ConnectionProfile profile(std::string name, doc::ConnectionKind kind = doc::ConnectionKind::Ssh,
                               doc::ConnectionAuth auth = doc::ConnectionAuth::Password,
                               std::string host = "lab.example") {
  doc::ConnectionProfile p;
  p.id = kivo::Uuid::new_v4();
  p.name = std::move(name);
  p.host = std::move(host);
  p.port = 22;
  p.kind = kind;
  p.auth = auth;
  return p;
}

// Actions as (name, label, risk ordinal) so a whole list compares in one line.
struct ActionRow {
  std::string name;
  std::string label;
  int risk;
  // The defaulted equality compares name, label and risk, so a different label or risk in any row
  // fails the whole list comparison.
  friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

// Keeps the order of resource.actions, so the expected lists also check the order in which actions
// are offered.
std::vector<ActionRow> rows(const Resource& resource) {
  std::vector<ActionRow> out;
  for (const auto& action : resource.actions) out.push_back({action.name, action.label, kivo::actions::ordinal(action.risk)});
  return out;
}

// An action without a contract gives an empty list, so callers can compare tags without checking
// for a contract first.
std::vector<std::string> tags(const ActionSpec& action) {
  return action.contract ? action.contract->capabilities : std::vector<std::string>{};
}

// On an encoding error it records a non-fatal failure and returns a null JSON value, which also
// fails the caller's comparison. Parsing the payload text makes comparisons ignore key order and
// white space.
json payload_json(const ActionSpec& action, const kivo::actions::params::ActionArgs& args = {}) {
  auto encoded = action.encode(args);
  if (!encoded) {
    ADD_FAILURE() << action.name << ": " << encoded.error().display();
    return json();
  }
  return json::parse(encoded->payload);
}

class ResourcesTest : public ::testing::Test {
 protected:
  // The Connect test shows that the SSH connect action needs this variable to be set; the tests
  // only switch it between set and unset. TearDown removes it so it does not carry over to other
  // tests in the process.
  void SetUp() override { ::setenv("REMOTE_LIVE_SESSIONS", "", 1); }
  void TearDown() override { ::unsetenv("REMOTE_LIVE_SESSIONS"); }

  // The favourite flag is applied as a second step. The app is told of the change only after both
  // steps, so it sees the final state.
  void store(const doc::ConnectionProfile& p) {
    doc::upsert_profile(document, p);
    if (p.favorite) doc::set_favorite(document, p.id, true);
    app.document_changed(document);
  }
  // Uses EXPECT rather than ASSERT, so an empty tree records a failure and returns an empty
  // Resource instead of calling front() on an empty vector.
  Resource root() {
    auto tree = app.action_resources(document);
    EXPECT_EQ(tree.size(), 1u) << "the connection list is the only top-level resource";
    return tree.empty() ? Resource{} : tree.front();
  }
  // Returns a reference into root.children, so the caller must keep root alive. On a miss it
  // records a failure and returns a static empty Resource, which can still be read without a
  // crash.
  const Resource& child(const Resource& root, const std::string& id) {
    for (const auto& c : root.children) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no resource " << id;
    static const Resource none;
    return none;
  }

  kivo::doc::Document document;
  RemoteApp app{{}, {}};
};

TEST_F(ResourcesTest, AnEmptyDocumentOffersOnlyTheConnectionList) {
  app.document_changed(document);
  const Resource r = root();
  EXPECT_EQ(r.id, "remote.connections");
  EXPECT_EQ(r.kind, "remote.connection-list");
  EXPECT_EQ(r.label, "Remote connections");
  EXPECT_EQ(rows(r), (std::vector<ActionRow>{{"open", "Show connections", 2}, {"new", "New connection", 2}}));
  EXPECT_EQ(r.actions[0].fixed_payload()->type_name, "remote.operation");
  // The operation has no fields, so its payload is a bare JSON string rather than an object.
  EXPECT_EQ(payload_json(r.actions[0]), json("ShowConnections"));
  EXPECT_EQ(payload_json(r.actions[1]), json("NewConnectionForm"));
  EXPECT_TRUE(r.children.empty());
}

TEST_F(ResourcesTest, EachStoredProfileIsAConnectionWithItsActions) {
  auto lab = profile("Lab");
  // Stored as a favourite, so the favourite action offers the opposite: the label "Remove from
  // favourites" and a payload with favorite false.
  lab.favorite = true;
  store(lab);
  const std::string id = lab.id.to_string();
  const Resource tree = root();
  const Resource& r = child(tree, "remote.connection:" + id);
  EXPECT_EQ(r.kind, "remote.connection");
  EXPECT_EQ(r.label, "Lab");
  EXPECT_EQ(rows(r), (std::vector<ActionRow>{{"open", "Open connection settings", 2},
                                             {"connect", "Connect", 1},
                                             {"new-session", "New session", 1},
                                             {"rename", "Rename connection", 0},
                                             {"favorite", "Remove from favourites", 0},
                                             {"delete", "Delete connection", 0}}));
  // Each pointer is dereferenced without a check; the row comparison above has already confirmed
  // that every name exists.
  const auto& open = *r.find_action("open");
  const auto& connect = *r.find_action("connect");
  const auto& rename = *r.find_action("rename");
  const auto& favorite = *r.find_action("favorite");
  const auto& remove = *r.find_action("delete");

  EXPECT_EQ(payload_json(open), json::parse(R"({"EditConnection":{"connection_id":")" + id + R"("}})"));
  // Connect encodes as an operation, while favorite, rename and delete encode as "remote.action"
  // document edits.
  EXPECT_EQ(connect.fixed_payload()->type_name, "remote.operation");
  EXPECT_EQ(payload_json(connect), json::parse(R"({"Connect":{"connection_id":")" + id + R"("}})"));
  // Available because the profile is SSH with a password and SetUp set the live-session variable.
  EXPECT_TRUE(connect.available());
  EXPECT_EQ(connect.description, "Open a live session to this saved connection. This transport is ready to connect.");
  EXPECT_EQ(tags(connect), (std::vector<std::string>{"network", "session"}));
  EXPECT_EQ(favorite.fixed_payload()->type_name, "remote.action");
  EXPECT_EQ(payload_json(favorite), json::parse(R"({"SetFavorite":{"id":")" + id + R"(","favorite":false}})"));
  // Delete and rename share risk ordinal 0; only is_destructive marks delete apart.
  EXPECT_TRUE(remove.is_destructive);
  EXPECT_FALSE(favorite.is_destructive);
  EXPECT_EQ(payload_json(remove), json::parse(R"({"DeleteConnection":{"id":")" + id + R"("}})"));
  EXPECT_FALSE(open.contract);
  EXPECT_FALSE(rename.contract);

  // Rename builds its document edit from the "value" argument; without one the name is empty.
  ASSERT_EQ(rename.params.size(), 1u);
  EXPECT_EQ(rename.params[0].key, "value");
  EXPECT_EQ(rename.params[0].label, "New name");
  EXPECT_EQ(rename.params[0].hint, "connection name");
  EXPECT_EQ(rename.type_name(), "remote.action");
  // ActionArgs().set_text supplies the "value" argument; its text becomes the name in the payload.
  EXPECT_EQ(payload_json(rename, kivo::actions::params::ActionArgs().set_text("value", "Lab 2")),
            json::parse(R"({"RenameConnection":{"id":")" + id + R"(","name":"Lab 2"}})"));
  EXPECT_EQ(payload_json(rename), json::parse(R"({"RenameConnection":{"id":")" + id + R"(","name":""}})"));
  // input_schema is JSON text, and the parameter's hint appears in it as "x-hint".
  EXPECT_EQ(json::parse(rename.input_schema)["properties"]["value"]["x-hint"], "connection name");
}

TEST_F(ResourcesTest, ProfilesFollowTheDocumentInItsOrderAndAreLabelledByHostWithoutAName) {
  // A name of only white space makes the label fall back to the host.
  auto blank = profile(" \t ", doc::ConnectionKind::Ssh, doc::ConnectionAuth::Password, "blank.example");
  auto plain = profile("Plain");
  store(blank);
  store(plain);
  // Written by another device and not yet synchronised: the tree reads the document itself.
  auto late = profile("Late");
  // No document_changed here; the profile still appears because action_resources reads the
  // document passed to it.
  doc::upsert_profile(document, late);

  const Resource r = root();
  std::vector<std::string> ids;
  for (const auto& c : r.children) ids.push_back(c.id);
  std::vector<std::string> expected;
  // The expected order comes from read_profiles, so the test does not assume that the document
  // keeps insertion order.
  for (const auto& p : doc::read_profiles(document)) expected.push_back("remote.connection:" + p.id.to_string());
  EXPECT_EQ(ids, expected);
  // Three ids show that the profile added without a notification is included.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(child(r, "remote.connection:" + blank.id.to_string()).label, "blank.example");
  const auto& favorite = *child(r, "remote.connection:" + plain.id.to_string()).find_action("favorite");
  // Not a favourite, so the action offers to add it, with favorite true in the payload.
  EXPECT_EQ(favorite.label, "Add to favourites");
  EXPECT_EQ(payload_json(favorite)["SetFavorite"]["favorite"], true);
}

TEST_F(ResourcesTest, ConnectIsUnavailableWithTheAvailabilityCodeAndReason) {
  using doc::ConnectionAuth;
  using doc::ConnectionKind;
  // For incompatible settings the description ends with one shared sentence, while reason names
  // the specific problem. For RDP and a missing live-session grant, the sentence equals the
  // reason.
  struct Case {
    const char* what;
    doc::ConnectionProfile profile;
    bool live_sessions;
    const char* code;
    const char* reason;
    const char* sentence;  // the end of the description
  };
  const char* kRdp = "RDP profiles are preserved, but this Kivo build has no RDP client backend.";
  const char* kIncompatible = "This saved connection has incompatible target or authentication settings.";
  const Case cases[] = {
      {"RDP", profile("Win", ConnectionKind::Rdp), true, "transport_backend_unavailable", kRdp, kRdp},
      {"VNC with a key", profile("Vnc", ConnectionKind::Vnc, ConnectionAuth::PublicKey), true,
       "invalid_connection_profile", "VNC profiles support password authentication only.", kIncompatible},
      {"SSH with a device identity", profile("Dev", ConnectionKind::Ssh, ConnectionAuth::DeviceIdentity), true,
       "invalid_connection_profile", "SSH profiles support password or public-key authentication.", kIncompatible},
      {"Kivo with a host that is no endpoint id",
       profile("Kivo", ConnectionKind::Kivo, ConnectionAuth::DeviceIdentity, "not-an-endpoint"), true,
       "invalid_connection_profile", "Kivo device node must be an exact certified endpoint id.", kIncompatible},
      {"SSH without live network access", profile("Ssh"), false, "live_session_capability_required",
       "SSH is installed, but this build has not been granted live network access.",
       "SSH is installed, but this build has not been granted live network access."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set or unset for each case; TearDown unsets the variable after the last case.
    if (c.live_sessions) {
      ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
    } else {
      ::unsetenv("REMOTE_LIVE_SESSIONS");
    }
    // A fresh document without document_changed gives a tree with exactly this one profile,
    // independent of the fixture's document.
    kivo::doc::Document doc;
    doc::upsert_profile(doc, c.profile);
    auto tree = app.action_resources(doc);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_EQ(tree[0].children.size(), 1u);
    const auto& connect = *tree[0].children[0].find_action("connect");
    ASSERT_TRUE(connect.unavailability);
    EXPECT_EQ(connect.unavailability->code, c.code);
    EXPECT_EQ(connect.unavailability->reason, c.reason);
    EXPECT_EQ(*connect.description, std::string("Open a live session to this saved connection. ") + c.sentence);
    // Encoding is refused with the same code, so an unavailable action cannot be encoded even by a
    // caller that ignores the availability flag.
    const auto refused = connect.encode({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
  }
}

TEST_F(ResourcesTest, TheLiveSessionFollowsItsHostKeyObservation) {
  auto lab = profile("Lab");
  store(lab);
  const std::string id = lab.id.to_string();
  // The two identities differ only in fingerprint, so the checks below can tell which one a
  // payload or description carries: trust uses the observed key, and forget carries no key.
  const ssh::HostKeyIdentity seen{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  const ssh::HostKeyIdentity pinned{"ssh-ed25519", "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};

  // Before show_preview, the tree holds only the connection resource.
  EXPECT_EQ(root().children.size(), 1u) << "no session resource without a live session";

  struct Case {
    const char* what;
    std::optional<ssh::HostKeyCheck> observation;
    std::vector<ActionRow> actions;
  };
  const ActionRow disconnect{"disconnect", "Disconnect session", 1};
  const ActionRow send{"send-text", "Send text to session", 1};
  const Case cases[] = {
      {"no observation", std::nullopt, {disconnect, send}},
      {"trusted", ssh::HostKeyCheck{ssh::Trusted{}}, {disconnect, send}},
      {"store unavailable", ssh::HostKeyCheck{ssh::StoreUnavailable{"broken"}}, {disconnect, send}},
      {"needs trust",
       ssh::HostKeyCheck{ssh::NeedsTrust{seen}},
       {disconnect, send, {"trust-host-key", "Trust SSH host key", 1}}},
      {"changed",
       ssh::HostKeyCheck{ssh::Changed{pinned, seen}},
       {disconnect, send, {"forget-host-key", "Forget SSH host key", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Closes any session left by the previous case, so each case starts with exactly one session;
    // the check for two children relies on this.
    for (const SessionId open : app.sessions().sessions_of(lab.id)) app.close_session(open);
    // Even a failed session is offered as a resource, with disconnect still available.
    app.show_preview(lab.id, session::Failed{"refused"}, {.observation = c.observation});
    const Resource r = root();
    ASSERT_EQ(r.children.size(), 2u);
    // The session resource follows its connection, so it is the last child.
    const Resource& s = r.children.back();
    EXPECT_EQ(s.id, "remote.session:" + id);
    EXPECT_EQ(s.kind, "remote.session");
    EXPECT_EQ(s.label, "Lab session");
    // A host-key action is added only for NeedsTrust (trust) and Changed (forget); the other three
    // cases offer only disconnect and send-text.
    EXPECT_EQ(rows(s), c.actions);

    const auto& d = *s.find_action("disconnect");
    EXPECT_EQ(payload_json(d), json::parse(R"({"Disconnect":{"connection_id":")" + id + R"("}})"));
    EXPECT_EQ(tags(d), (std::vector<std::string>{"network", "session"}));
    EXPECT_TRUE(d.available());
    if (const auto* trust = s.find_action("trust-host-key")) {
      EXPECT_EQ(trust->description, "Explicitly trust ssh-ed25519 " + seen.fingerprint +
                                        " for this device only after out-of-band verification.");
      EXPECT_EQ(tags(*trust), (std::vector<std::string>{"ssh", "host-key", "device-private"}));
      EXPECT_EQ(payload_json(*trust),
                json::parse(R"({"TrustSshHostKey":{"connection_id":")" + id +
                            R"(","observed":{"algorithm":"ssh-ed25519","fingerprint":")" + seen.fingerprint +
                            R"("}}})"));
    }
    if (const auto* forget = s.find_action("forget-host-key")) {
      EXPECT_EQ(forget->description,
                "Remove this device's stale SSH host-key pin; reconnect to inspect a replacement key.");
      EXPECT_EQ(tags(*forget), (std::vector<std::string>{"ssh", "host-key", "device-private"}));
      EXPECT_EQ(payload_json(*forget), json::parse(R"({"ForgetSshHostKey":{"connection_id":")" + id + R"("}})"));
    }
  }
}

TEST_F(ResourcesTest, SendTextNeedsAConnectedSshTerminal) {
  auto lab = profile("Lab");
  store(lab);
  // Connected, but no SSH worker behind it: nothing could receive the text.
  app.show_preview(lab.id, session::Connected{});
  const Resource tree = root();
  // The session resource is the last child of the tree.
  const auto& send = *tree.children.back().find_action("send-text");
  ASSERT_TRUE(send.unavailability);
  EXPECT_EQ(send.unavailability->code, "terminal_not_connected");
  EXPECT_EQ(send.unavailability->reason, "Text input requires a connected SSH terminal");
  EXPECT_EQ(tags(send), (std::vector<std::string>{"remote-input", "session"}));
  EXPECT_EQ(send.type_name(), "remote.operation");
  ASSERT_EQ(send.params.size(), 1u);
  EXPECT_EQ(send.params[0].key, "text");
  EXPECT_EQ(send.params[0].label, "command or text");
  EXPECT_EQ(send.params[0].description, "Text to deliver to the connected SSH terminal");

  // The encoder itself (reached once the terminal is connected) builds the operation from "text".
  const auto& binding = std::get<kivo::actions::ArgumentBinding>(send.payload);
  const std::string id = lab.id.to_string();
  EXPECT_EQ(binding.encoder(kivo::actions::params::ActionArgs().set_text("text", "ls\n")),
            (EncodedAction{"remote.operation", R"({"SendText":{"connection_id":")" + id + R"(","text":"ls\n"}})"}));
  // Without a "text" argument the encoder sends empty text instead of failing.
  EXPECT_EQ(binding.encoder({}),
            (EncodedAction{"remote.operation", R"({"SendText":{"connection_id":")" + id + R"(","text":""}})"}));
}

TEST_F(ResourcesTest, ASessionWhoseProfileLeftTheListIsNotOffered) {
  auto lab = profile("Lab");
  store(lab);
  // NeedsTrust would add a trust action, so the absence checked below covers that action as well.
  app.show_preview(lab.id, session::Failed{"refused"},
                   {.observation = ssh::HostKeyCheck{ssh::NeedsTrust{{"ssh-ed25519", "SHA256:x"}}}});
  // Deleting through the interface drops the profile from the list at once; the session
  // slot still holds its card until the next synchronisation.
  app.update(msg::RequestDelete{lab.id}, document);
  // Deleting takes two steps: the request only marks the profile as pending, and the confirmation
  // removes it.
  app.update(msg::ConfirmPending{}, document);
  // The session slot is still held, but the profile can no longer be found; this is the gap the
  // test covers.
  ASSERT_EQ(app.sessions().size(), 1u);
  ASSERT_EQ(app.find_profile(lab.id), nullptr);
  const Resource r = root();
  // The session is not offered once its profile is gone, and the emptied connection list has no
  // children left.
  EXPECT_TRUE(r.children.empty());
  EXPECT_EQ(r.find("remote.session:" + lab.id.to_string()), nullptr);
}

}  // namespace
}  // namespace remote::app
