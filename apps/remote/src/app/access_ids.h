#pragma once
// The ids of the window's elements, in one place: paint records where each was drawn under its
// id, the access tree names it, and semantic actions (screen readers, automation) are dispatched
// by it. An id that is not one of these is refused, never read as a default.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_message.h"
#include "doc/profile.h"
#include "kivo/base/uuid.h"
#include "kivo/ui/a11y.h"

namespace remote::app::element {

using Kind = kivo::ui::a11y::SemanticActionKind;
using kivo::ui::a11y::Role;

// An element with a fixed id whose actions send one message.
struct Fixed {
  std::string_view id;
  Role role;
  std::vector<Kind> actions;
  AppMessage message;
};

// Every such element; each has an id constant below.
const std::vector<Fixed>& fixed_elements();
const Fixed* find_fixed(std::string_view id);
// Its access node, labelled `label`.
kivo::ui::a11y::AccessNode node(const Fixed& element, std::string label);
kivo::ui::a11y::AccessNode node(std::string_view fixed_id, std::string label);

inline constexpr std::string_view kNavToggle = "remote.nav.toggle";
inline constexpr std::string_view kNavList = "remote.nav.list";
inline constexpr std::string_view kNewConnection = "remote.connection.new";
inline constexpr std::string_view kFormCancel = "remote.form.cancel";
inline constexpr std::string_view kFormSave = "remote.form.save";
inline constexpr std::string_view kCopyDeviceId = "remote.form.copy-device-id";
inline constexpr std::string_view kImportOpenSsh = "remote.connections.import-openssh";
inline constexpr std::string_view kDisconnect = "remote.session.disconnect";
inline constexpr std::string_view kScale = "remote.session.scale";
inline constexpr std::string_view kFullscreen = "remote.session.fullscreen";
inline constexpr std::string_view kSurface = "remote.session.surface";
inline constexpr std::string_view kRetry = "remote.session.retry";
inline constexpr std::string_view kNewSession = "remote.session.new";
inline constexpr std::string_view kConfirm = "remote.confirmation.confirm";
inline constexpr std::string_view kCancel = "remote.confirmation.cancel";
inline constexpr std::string_view kCredentialsSubmit = "remote.credentials.submit";
inline constexpr std::string_view kCredentialsCancel = "remote.credentials.cancel";
inline constexpr std::string_view kCredentialsRemember = "remote.credentials.remember";

// "remote.connection:<id>" and its buttons "remote.connection:<id>:<verb>" (select, favorite,
// edit, connect, delete, availability, trust-host-key, forget-host-key).
std::string connection(const kivo::Uuid& id, std::string_view verb = {});
struct ConnectionElement {
  kivo::Uuid id;
  std::string_view verb;  // empty for the row itself
};
std::optional<ConnectionElement> parse_connection(std::string_view id);

// "remote.field:<name>" of a text field (search, name, host, port, user, group).
std::string field(int field);
std::optional<int> parse_field(std::string_view id);

// "remote.kind:<label>" of the protocol choices the form offers (SSH, VNC, Kivo).
std::string kind(doc::ConnectionKind kind);
std::optional<doc::ConnectionKind> parse_kind(std::string_view id);

// "remote.auth:<identifier>" of an authentication method (password, public-key, device-identity).
std::string auth(doc::ConnectionAuth auth);
std::optional<doc::ConnectionAuth> parse_auth(std::string_view id);

// "remote.device:<n>" of a discovered device in the form.
std::string device(std::size_t index);
std::optional<std::size_t> parse_device(std::string_view id);

// "remote.session-tab:<session>" of a tab, with ":close" for its close button.
std::string session_tab(SessionId session, bool close = false);
struct TabElement {
  SessionId session = 0;
  bool close = false;
};
std::optional<TabElement> parse_session_tab(std::string_view id);
// "remote.session-page:<session>" of what the shown tab holds. A page of its own per session
// means a switch hands a reader new objects, so the focus moves and the switch is spoken.
std::string session_page(SessionId session);

// "remote.credentials.field:<n>" of an answer in the credentials sheet.
std::string credential_field(std::size_t index);
std::optional<std::size_t> parse_credential_field(std::string_view id);

}  // namespace remote::app::element
