// The resource tree automation and assistants see: the saved connections from the document
// and every live session, each with the same commands, risks and availability the user
// interface offers. Rebuilt on every request so it never shows a stale profile or session.

#include "actions/action_json.h"
#include "app/remote_app.h"
#include "app/resource_ids.h"
#include "doc/availability.h"
#include "doc/store.h"

namespace remote::app {
namespace {

using kivo::actions::ActionSpec;
using kivo::actions::ParamDescriptor;
using kivo::actions::Resource;
using kivo::actions::RiskLevel;
namespace params = kivo::actions::params;


std::string connection_label(const doc::ConnectionProfile& profile) {
  if (doc::trim_text(profile.name).empty()) return profile.host;
  return profile.name;
}

// Builds a fixed action whose payload is the encoded operation. Unlike document_action, the caller
// picks the risk, so viewing and connecting can be rated differently.
ActionSpec operation_action(std::string name, std::string label, RiskLevel risk,
                            const actions::RemoteOperation& operation) {
  return ActionSpec::fixed(std::move(name), std::move(label), risk, actions::encode_operation(operation));
}

// Every document edit is a document-edit risk, whatever it changes.
ActionSpec document_action(std::string name, std::string label, const actions::RemoteAction& action) {
  return ActionSpec::fixed(std::move(name), std::move(label), RiskLevel::DocumentEdit, actions::encode_action(action));
}

// Gives one resource per saved profile with six actions: open, connect, new-session, rename,
// favorite and delete. Connect and new-session go through the same availability check. When
// machine_code yields a code, both are marked unavailable with that same code and reason, so a
// profile that cannot be opened offers neither.
Resource connection_resource(const doc::ConnectionProfile& profile) {
  const kivo::Uuid id = profile.id;
  // Computed once and used three times: for connect's description and for the unavailable check on
  // both connect and new-session.
  const auto availability = doc::availability(profile);

  auto connect = operation_action("connect", "Connect", RiskLevel::Effect, actions::Connect{id})
                     .with_description("Open a live session to this saved connection. " +
                                       std::string(doc::availability_text(availability, profile.kind)))
                     .with_contract({"network", "session"});
  if (const auto code = doc::machine_code(availability)) {
    connect = std::move(connect).with_unavailable(std::string(*code), doc::availability_reason(profile, availability));
  }

  // The profile id is captured by value, so the action does not refer back to `profile` once this
  // resource is built.
  auto rename = ActionSpec::from_arguments(
      "rename", "Rename connection", RiskLevel::DocumentEdit,
      {ParamDescriptor::text("value", "New name").with_hint("connection name")}, std::string(actions::kActionTypeName),
      [id](const params::ActionArgs& args) -> std::expected<kivo::actions::EncodedAction, std::string> {
        // A missing "value" argument encodes a rename to the empty string rather than an error.
        // This lambda never returns the error side of the expected.
        return actions::encode_action(actions::RenameConnection{id, args.text("value").value_or("")});
      });

  auto new_session = operation_action("new-session", "New session", RiskLevel::Effect, actions::NewSession{id})
                         .with_description("Open another live session to this saved connection beside its others.")
                         .with_contract({"network", "session"});
  if (const auto code = doc::machine_code(availability)) {
    new_session =
        std::move(new_session).with_unavailable(std::string(*code), doc::availability_reason(profile, availability));
  }

  return Resource::make(connection_resource_id(id), "remote.connection", connection_label(profile))
      .with_action(operation_action("open", "Open connection settings", RiskLevel::View, actions::EditConnection{id}))
      .with_action(std::move(connect))
      .with_action(std::move(new_session))
      .with_action(std::move(rename))
      .with_action(document_action("favorite", profile.favorite ? "Remove from favourites" : "Add to favourites",
                                   actions::SetFavorite{id, !profile.favorite}))
      .with_action(document_action("delete", "Delete connection", actions::DeleteConnection{id}).destructive());
}

}  // namespace

// Builds a single root: two View actions, then one child per profile in read_profiles order, then
// one child per live session. The result is always a one-element vector.
std::vector<kivo::actions::Resource> RemoteApp::action_resources(kivo::doc::Document& document) {
  Resource root = Resource::make("remote.connections", "remote.connection-list", "Remote connections")
                      .with_action(operation_action("open", "Show connections", RiskLevel::View,
                                                    actions::ShowConnections{}))
                      .with_action(operation_action("new", "New connection", RiskLevel::View,
                                                    actions::NewConnectionForm{}));
  for (const auto& profile : doc::read_profiles(document)) root = std::move(root).with_child(connection_resource(profile));

  // Every live session, in tab order.
  for (const auto& live : sessions_.sessions()) {
    // A session whose profile find_profile does not resolve gets no resource, so session_resource
    // is never handed a null target.
    const doc::ConnectionProfile* target = find_profile(live.profile);
    if (target == nullptr) continue;
    root = std::move(root).with_child(session_resource(live.id, *target));
  }

  std::vector<kivo::actions::Resource> tree;
  tree.push_back(std::move(root));
  return tree;
}

// `number` is empty for the profile's oldest session and is the session id otherwise. The same
// value feeds the label, SendText, Disconnect and both host-key payloads. For example, with
// sessions 3 and 7 of profile P, session 3 is "remote.session:P" labelled "<name> session", while
// session 7 is "remote.session:P:7" labelled "<name> session 7" and carries 7 in every payload.
kivo::actions::Resource RemoteApp::session_resource(SessionId session_id, const doc::ConnectionProfile& target) const {
  const kivo::Uuid id = target.id;
  // The profile's first session keeps the short id and payloads it had before a profile could
  // have several; the others name their number.
  const std::optional<std::uint64_t> number =
      first_of_profile(sessions_, session_id) ? std::nullopt : std::optional<std::uint64_t>(session_id);
  // Dereferenced without a check. This relies on session_id being in sessions_, as it is when
  // action_resources passes ids taken from sessions_.sessions().
  const auto* live = sessions_.find(session_id);
  // Only an SSH session whose surface takes input counts as connected. VNC and Kivo sessions
  // therefore always get send-text marked unavailable.
  const bool terminal_connected = live->kind == doc::ConnectionKind::Ssh && live->surface->takes_input();

  auto send_text = ActionSpec::from_arguments(
      "send-text", "Send text to session", RiskLevel::Effect,
      {ParamDescriptor::text("text", "command or text").with_description("Text to deliver to the connected SSH terminal")},
      std::string(actions::kOperationTypeName),
      [id, number](const params::ActionArgs& args) -> std::expected<kivo::actions::EncodedAction, std::string> {
        // A missing "text" argument sends an empty string.
        return actions::encode_operation(actions::SendText{id, args.text("text").value_or(""), number});
      });
  send_text = std::move(send_text).with_contract({"remote-input", "session"});
  if (!terminal_connected) {
    send_text = std::move(send_text).with_unavailable("terminal_not_connected",
                                                      "Text input requires a connected SSH terminal");
  }

  const std::string label = target.name + " session" + (number ? " " + std::to_string(*number) : std::string());
  Resource session = Resource::make(session_resource_id(sessions_, session_id), "remote.session", label)
                         .with_action(operation_action("disconnect", "Disconnect session", RiskLevel::Effect,
                                                       actions::Disconnect{id, number})
                                          .with_contract({"network", "session"}))
                         .with_action(std::move(send_text));

  // Adds at most one host-key action. NeedsTrust offers trust with the observed algorithm and
  // fingerprint, Changed offers forget, and no observation or any other variant adds neither.
  const auto observation = host_key_observation(session_id);
  if (const auto* fresh = observation ? std::get_if<ssh::NeedsTrust>(&*observation) : nullptr) {
    const auto& key = fresh->observed;
    session = std::move(session).with_action(
        operation_action("trust-host-key", "Trust SSH host key", RiskLevel::Effect,
                         actions::TrustSshHostKey{id, actions::ObservedHostKey{key.algorithm, key.fingerprint}, number})
            .with_description("Explicitly trust " + key.algorithm + " " + key.fingerprint +
                              " for this device only after out-of-band verification.")
            .with_contract({"ssh", "host-key", "device-private"}));
  } else if (observation && std::holds_alternative<ssh::Changed>(*observation)) {
    // Forget carries no key, only the profile id and session number; a fresh key is seen only on
    // the next connect.
    session = std::move(session).with_action(
        operation_action("forget-host-key", "Forget SSH host key", RiskLevel::Effect,
                         actions::ForgetSshHostKey{id, number})
            .with_description("Remove this device's stale SSH host-key pin; reconnect to inspect a replacement key.")
            .with_contract({"ssh", "host-key", "device-private"}));
  }
  return session;
}

}  // namespace remote::app
