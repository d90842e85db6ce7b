/*
 * Names, classifies and describes remote actions and operations for logs. `variant_name` indexes a
 * name table by the variant's `index()`, so each table must list names in the exact order of the
 * alternatives in `RemoteAction` or `RemoteOperation`. `debug_description` formats each
 * alternative's fields, quoting strings with `json_quoted`, and puts the variant name before them.
 */
#include "actions/remote_action.h"

#include <fmt/format.h>

#include "actions/action_json.h"
#include "kivo/base/overloaded.h"

namespace remote::actions {
namespace {

// Empty when there is no session, so an operation on the profile's first session prints no session
// part.
std::string session_field(const std::optional<std::uint64_t>& session) {
  return session ? fmt::format(", session: {}", *session) : std::string();
}

}  // namespace

std::string_view variant_name(const RemoteAction& action) {
  static constexpr std::string_view kNames[] = {"UpsertConnection", "RenameConnection", "SetFavorite",
                                                "DeleteConnection"};
  // The table position must match the alternative's position in `RemoteAction`; reordering either
  // side mislabels actions here and in JSON.
  return kNames[action.index()];
}

std::string_view variant_name(const RemoteOperation& operation) {
  static constexpr std::string_view kNames[] = {"ShowConnections", "NewConnectionForm", "EditConnection",
                                                "Connect",         "Disconnect",        "SendText",
                                                "TrustSshHostKey", "ForgetSshHostKey", "NewSession"};
  return kNames[operation.index()];
}

// Only these three are views; any other alternative, including one added later, counts as an
// effect.
kivo::actions::OperationClass operation_class(const RemoteOperation& operation) {
  const bool view = std::holds_alternative<ShowConnections>(operation) ||
                    std::holds_alternative<NewConnectionForm>(operation) ||
                    std::holds_alternative<EditConnection>(operation);
  return view ? kivo::actions::OperationClass::View : kivo::actions::OperationClass::Effect;
}

std::string debug_description(const RemoteAction& action) {
  const std::string fields = std::visit(
      kivo::Overloaded{
          [](const UpsertConnection& a) {
            return fmt::format("id: {}, name: {}, host: {}, port: {}, user: {}, kind: {}, auth: {}, group: {}",
                               a.id.to_string(), json_quoted(a.name), json_quoted(a.host), a.port, json_quoted(a.user),
                               doc::json_text(a.kind), doc::json_text(a.auth), json_quoted(a.group));
          },
          [](const RenameConnection& a) { return fmt::format("id: {}, name: {}", a.id.to_string(), json_quoted(a.name)); },
          [](const SetFavorite& a) { return fmt::format("id: {}, favorite: {}", a.id.to_string(), a.favorite); },
          [](const DeleteConnection& a) { return fmt::format("id: {}", a.id.to_string()); },
      },
      action);
  // `{{` and `}}` are literal braces in fmt, giving e.g. `SetFavorite { id: …, favorite: true }`.
  return fmt::format("{} {{ {} }}", variant_name(action), fields);
}

std::string debug_description(const RemoteOperation& operation) {
  const std::string fields = std::visit(
      kivo::Overloaded{
          [](const ShowConnections&) { return std::string(); },
          [](const NewConnectionForm&) { return std::string(); },
          [](const SendText& op) {
            return fmt::format("connection_id: {}, text: {}{}", op.connection_id.to_string(), json_quoted(op.text),
                               session_field(op.session));
          },
          [](const TrustSshHostKey& op) {
            return fmt::format("connection_id: {}, observed: HostKeyIdentity {{ algorithm: {}, fingerprint: {} }}{}",
                               op.connection_id.to_string(), json_quoted(op.observed.algorithm),
                               json_quoted(op.observed.fingerprint), session_field(op.session));
          },
          [](const Disconnect& op) {
            return fmt::format("connection_id: {}{}", op.connection_id.to_string(), session_field(op.session));
          },
          [](const ForgetSshHostKey& op) {
            return fmt::format("connection_id: {}{}", op.connection_id.to_string(), session_field(op.session));
          },
          [](const auto& op) { return fmt::format("connection_id: {}", op.connection_id.to_string()); },
      },
      operation);
  // Fieldless operations print just their name, e.g. `ShowConnections`, with no empty braces.
  if (fields.empty()) return std::string(variant_name(operation));
  return fmt::format("{} {{ {} }}", variant_name(operation), fields);
}

}  // namespace remote::actions
