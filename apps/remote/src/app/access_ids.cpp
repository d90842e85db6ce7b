/*
 * Builds and parses the string ids of accessibility-tree elements. Each id is a fixed prefix plus
 * a payload: a profile UUID with an optional verb, a form field name, a kind label, an auth
 * identifier, or a decimal number. Each `parse_*` function reverses its builder, returning nullopt
 * for an id of another family or a malformed payload. A static table maps constant ids to a role,
 * action kinds and the message they send; `node` looks ids up there and stops the program on a
 * miss.
 */
#include "app/access_ids.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "kivo/base/log.h"

namespace remote::app::element {
namespace {

constexpr std::string_view kConnectionPrefix = "remote.connection:";
constexpr std::string_view kFieldPrefix = "remote.field:";
constexpr std::string_view kKindPrefix = "remote.kind:";
constexpr std::string_view kAuthPrefix = "remote.auth:";
constexpr std::string_view kDevicePrefix = "remote.device:";
constexpr std::string_view kTabPrefix = "remote.session-tab:";
constexpr std::string_view kCredentialPrefix = "remote.credentials.field:";

// The position in this array is the `int` that `field` takes and `parse_field` returns; `field`
// uses `.at`, so an index outside 0–5 throws.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"search", "name", "host", "port", "user", "group"};
// The protocols the form offers, as the access tree names them.
constexpr std::array<std::pair<doc::ConnectionKind, std::string_view>, 3> kKindLabels = {
    {{doc::ConnectionKind::Ssh, "SSH"}, {doc::ConnectionKind::Vnc, "VNC"}, {doc::ConnectionKind::Kivo, "Kivo"}}};

// A number written in decimal digits only, as the ids carry them.
template <typename T>
std::optional<T> number(std::string_view digits) {
  // Requires at least one digit and nothing else, so "+1", "-1" and " 1" are refused before
  // `from_chars`, which would otherwise skip or accept some of them. "007" reads as 7.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow: a digit string too large for `T` gives nullopt instead of a wrapped value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The rest of `id` after `prefix`, or nullopt when `id` does not start with it; "remote.device:"
// alone gives an empty rest.
std::optional<std::string_view> after(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  return id.substr(prefix.size());
}

}  // namespace

const std::vector<Fixed>& fixed_elements() {
  // Built once, on first use; `find_fixed` searches it linearly and returns the first entry with a
  // matching id.
  static const std::vector<Fixed> elements = {
      {kNavToggle, Role::ToggleButton, {Kind::Primary, Kind::Toggle}, msg::ToggleNavigation{}},
      {kNavList, Role::Button, {Kind::Primary}, msg::ShowList{}},
      {kNewConnection, Role::Button, {Kind::Primary}, msg::OpenNewForm{}},
      {kFormCancel, Role::Button, {Kind::Primary}, msg::CancelForm{}},
      {kFormSave, Role::Button, {Kind::Primary}, msg::SaveForm{}},
      {kCopyDeviceId, Role::Button, {Kind::Primary}, msg::CopyDeviceId{}},
      {kImportOpenSsh, Role::Button, {Kind::Primary}, msg::ImportOpenSshHosts{}},
      {kDisconnect, Role::Button, {Kind::Primary}, msg::Disconnect{}},
      {kScale, Role::ToggleButton, {Kind::Primary, Kind::Toggle}, msg::ToggleScale{}},
      {kFullscreen, Role::Button, {Kind::Primary}, msg::ToggleFullscreen{}},
      {kConfirm, Role::Button, {Kind::Primary}, msg::ConfirmPending{}},
      {kCancel, Role::Button, {Kind::Primary}, msg::CancelPending{}},
      {kCredentialsSubmit, Role::Button, {Kind::Primary}, msg::SubmitCredentials{}},
      {kCredentialsCancel, Role::Button, {Kind::Primary}, msg::CancelCredentials{}},
      {kCredentialsRemember, Role::ToggleButton, {Kind::Primary, Kind::Toggle}, msg::ToggleRemember{}},
  };
  return elements;
}

const Fixed* find_fixed(std::string_view id) {
  const auto& all = fixed_elements();
  const auto it = std::find_if(all.begin(), all.end(), [&](const Fixed& e) { return e.id == id; });
  return it == all.end() ? nullptr : &*it;
}

kivo::ui::a11y::AccessNode node(const Fixed& element, std::string label) {
  return kivo::ui::a11y::node(std::string(element.id), element.role, std::move(label), element.actions);
}

kivo::ui::a11y::AccessNode node(std::string_view fixed_id, std::string label) {
  const Fixed* element = find_fixed(fixed_id);
  // Every fixed id passed here must be in the table; a miss stops the program rather than building
  // a node with no role or actions.
  if (element == nullptr) kivo::fatal("an element id missing from the table of fixed elements");
  return node(*element, std::move(label));
}

// Gives "remote.connection:<uuid>", or "remote.connection:<uuid>:<verb>" when a verb is given.
std::string connection(const kivo::Uuid& id, std::string_view verb) {
  std::string out = std::string(kConnectionPrefix) + id.to_string();
  if (!verb.empty()) out += ":" + std::string(verb);
  return out;
}

std::optional<ConnectionElement> parse_connection(std::string_view id) {
  const auto rest = after(id, kConnectionPrefix);
  // The tree writes the hyphenated form only.
  if (!rest || rest->size() < 36) return std::nullopt;
  // The first 36 characters must form a UUID; anything after it is the optional verb part.
  const auto uuid = kivo::Uuid::parse(rest->substr(0, 36));
  if (!uuid) return std::nullopt;
  const auto tail = rest->substr(36);
  if (tail.empty()) return ConnectionElement{*uuid, {}};
  // After the UUID, only ":" followed by at least one character is accepted, so "…:" alone and
  // "…x" are refused.
  if (tail.front() != ':' || tail.size() == 1) return std::nullopt;
  return ConnectionElement{*uuid, tail.substr(1)};
}

std::string field(int field) { return std::string(kFieldPrefix) + std::string(kFieldNames.at(field)); }

std::optional<int> parse_field(std::string_view id) {
  const auto name = after(id, kFieldPrefix);
  if (!name) return std::nullopt;
  const auto it = std::find(kFieldNames.begin(), kFieldNames.end(), *name);
  if (it == kFieldNames.end()) return std::nullopt;
  return static_cast<int>(it - kFieldNames.begin());
}

// Labels come from `kKindLabels`; a kind missing there falls back to `short_label`, and
// `parse_kind` reads back only the labels in the table.
std::string kind(doc::ConnectionKind kind) {
  for (const auto& [k, label] : kKindLabels) {
    if (k == kind) return std::string(kKindPrefix) + std::string(label);
  }
  return std::string(kKindPrefix) + std::string(doc::short_label(kind));
}

std::optional<doc::ConnectionKind> parse_kind(std::string_view id) {
  const auto label = after(id, kKindPrefix);
  if (!label) return std::nullopt;
  for (const auto& [k, text] : kKindLabels) {
    if (text == *label) return k;
  }
  return std::nullopt;
}

// Written with `identifier_text`; `parse_auth` scans `kAllAuths` for the same text, so the two
// stay inverses as long as identifiers differ.
std::string auth(doc::ConnectionAuth auth) { return std::string(kAuthPrefix) + std::string(doc::identifier_text(auth)); }

std::optional<doc::ConnectionAuth> parse_auth(std::string_view id) {
  const auto name = after(id, kAuthPrefix);
  if (!name) return std::nullopt;
  for (const auto a : doc::kAllAuths) {
    if (doc::identifier_text(a) == *name) return a;
  }
  return std::nullopt;
}

std::string device(std::size_t index) { return std::string(kDevicePrefix) + std::to_string(index); }

std::optional<std::size_t> parse_device(std::string_view id) {
  const auto digits = after(id, kDevicePrefix);
  return digits ? number<std::size_t>(*digits) : std::nullopt;
}

// Session 12 gives "remote.session-tab:12", or "remote.session-tab:12:close" for the close button.
std::string session_tab(SessionId session, bool close) {
  return std::string(kTabPrefix) + std::to_string(session) + (close ? ":close" : "");
}

std::string session_page(SessionId session) { return "remote.session-page:" + std::to_string(session); }

std::optional<TabElement> parse_session_tab(std::string_view id) {
  auto rest = after(id, kTabPrefix);
  if (!rest) return std::nullopt;
  // The 6-character ":close" suffix is stripped before the number is read: "12:close" gives {12,
  // true}, while "12:open" fails the digit check.
  const bool close = rest->ends_with(":close");
  if (close) rest->remove_suffix(6);
  const auto session = number<SessionId>(*rest);
  if (!session) return std::nullopt;
  return TabElement{*session, close};
}

std::string credential_field(std::size_t index) { return std::string(kCredentialPrefix) + std::to_string(index); }

// Reverses `credential_field`: decimal digits only, and nullopt on any other text or on overflow.
std::optional<std::size_t> parse_credential_field(std::string_view id) {
  const auto digits = after(id, kCredentialPrefix);
  return digits ? number<std::size_t>(*digits) : std::nullopt;
}

}  // namespace remote::app::element
