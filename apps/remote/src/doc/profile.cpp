/*
 * Maps the connection kinds, authentication methods and presence values to and from their fixed
 * texts, and turns an edited ConnectionForm into a ConnectionProfile. Each text form comes from a
 * switch statement and is turned back into a value by a linear search over the kAll* tables, so
 * every switch and table must list the same values. Validation runs in layers: validate_form
 * checks the fields, validate_target checks kind, method and host together, and host_name_problem
 * checks a non-device host; trim_text and parse_port serve all of them. visible_problems then
 * filters the messages by which fields the user has left, matching on message prefixes.
 */
#include "doc/profile.h"

#include <algorithm>
#include <array>

#include "kivo/base/text.h"
#include "kivo/p2p/endpoint_id.h"

namespace remote::doc {
namespace {

// Tests one decoded code point against the white-space set that trim_text removes from either end.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Length of the white-space character at the front of `text`, or 0 when there is none
// (invalid sequences never count as white space).
std::size_t leading_space(std::string_view text) {
  char32_t c = 0;
  // A decoded length of 0 is treated as no character, so the white-space test below never looks at
  // c in that case.
  const std::size_t len = kivo::text::decode_one(text, 0, c);
  return len > 0 && is_white_space(c) ? len : 0;
}

// Every code point is_white_space accepts takes at most three UTF-8 bytes, so three steps back
// always reach its lead byte; a tail that is part of a longer or broken sequence gives 0.
std::size_t trailing_space(std::string_view text) {
  // Step back over at most two continuation bytes to the start of the last sequence.
  std::size_t start = text.size();
  for (int i = 0; i < 3 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  // The decoded sequence must end exactly at the end of the text; e.g. a text ending in E3 80 80
  // steps back to E3, decodes 3 bytes, and 3 equals last.size(), so 3 is returned.
  const std::string_view last = text.substr(start);
  const std::size_t len = leading_space(last);
  return len == last.size() ? len : 0;
}

// Static storage, so the spans that allowed_auths returns stay valid for the whole program.
constexpr ConnectionAuth kSshAuths[] = {ConnectionAuth::Password, ConnectionAuth::PublicKey};
constexpr ConnectionAuth kPasswordOnly[] = {ConnectionAuth::Password};
constexpr ConnectionAuth kDeviceOnly[] = {ConnectionAuth::DeviceIdentity};

// Linear search for the first value whose text equals `text` exactly; if two values ever shared a
// text, the earlier one in the table would always win.
template <typename E, std::size_t N>
std::optional<E> find_text(const E (&values)[N], std::string_view (*text_of)(E), std::string_view text) {
  for (E v : values) {
    if (text_of(v) == text) return v;
  }
  return std::nullopt;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

std::string_view document_text(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ssh: return "SSH";
    case ConnectionKind::Vnc: return "VNC";
    case ConnectionKind::Rdp: return "RDP";
    case ConnectionKind::Kivo: return "Kivo";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the SSH text, as the other text functions fall back to their first enumerator.
  return "SSH";
}

std::string_view display_label(ConnectionKind kind) {
  // Only the device kind has a longer label; every other kind shows its document text.
  return kind == ConnectionKind::Kivo ? "Kivo device" : document_text(kind);
}

std::string_view json_text(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ssh: return "Ssh";
    case ConnectionKind::Vnc: return "Vnc";
    case ConnectionKind::Rdp: return "Rdp";
    case ConnectionKind::Kivo: return "Kivo";
  }
  return "Ssh";
}

std::string_view short_label(ConnectionKind kind) { return document_text(kind); }

std::optional<std::uint16_t> default_port(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ssh: return 22;
    case ConnectionKind::Vnc: return 5900;
    case ConnectionKind::Rdp: return 3389;
    case ConnectionKind::Kivo: return std::nullopt;
  }
  // Device profiles have no port, so Kivo and any unknown value give none, and profile_from_form
  // then leaves the stored port at 0.
  return std::nullopt;
}

std::string_view document_text(ConnectionAuth auth) {
  switch (auth) {
    case ConnectionAuth::Password: return "Password";
    case ConnectionAuth::PublicKey: return "Public key";
    case ConnectionAuth::DeviceIdentity: return "Device identity";
  }
  return "Password";
}

std::string_view display_label(ConnectionAuth auth) { return document_text(auth); }

std::string_view identifier_text(ConnectionAuth auth) {
  switch (auth) {
    case ConnectionAuth::Password: return "password";
    case ConnectionAuth::PublicKey: return "public-key";
    case ConnectionAuth::DeviceIdentity: return "device-identity";
  }
  return "password";
}

std::string_view json_text(ConnectionAuth auth) {
  switch (auth) {
    case ConnectionAuth::Password: return "Password";
    case ConnectionAuth::PublicKey: return "PublicKey";
    case ConnectionAuth::DeviceIdentity: return "DeviceIdentity";
  }
  return "Password";
}

std::string_view document_text(Presence presence) {
  switch (presence) {
    case Presence::Online: return "online";
    case Presence::Offline: return "offline";
    case Presence::Unknown: return "unknown";
  }
  return "unknown";
}

// Each lookup compares against the same function that writes the text, so a round trip through
// document_text or json_text returns the original value.
std::optional<ConnectionKind> kind_from_document_text(std::string_view text) {
  return find_text<ConnectionKind>(kAllKinds, document_text, text);
}
std::optional<ConnectionKind> kind_from_json_text(std::string_view text) {
  return find_text<ConnectionKind>(kAllKinds, json_text, text);
}
std::optional<ConnectionAuth> auth_from_document_text(std::string_view text) {
  return find_text<ConnectionAuth>(kAllAuths, document_text, text);
}
std::optional<ConnectionAuth> auth_from_json_text(std::string_view text) {
  return find_text<ConnectionAuth>(kAllAuths, json_text, text);
}
std::optional<Presence> presence_from_document_text(std::string_view text) {
  return find_text<Presence>(kAllPresences, document_text, text);
}

std::span<const ConnectionAuth> allowed_auths(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Ssh: return kSshAuths;
    case ConnectionKind::Vnc:
    case ConnectionKind::Rdp: return kPasswordOnly;
    case ConnectionKind::Kivo: return kDeviceOnly;
  }
  return kPasswordOnly;
}

// A membership test over allowed_auths; e.g. Vnc with PublicKey finds only Password and returns
// false.
bool auth_allowed(ConnectionKind kind, ConnectionAuth auth) {
  for (ConnectionAuth allowed : allowed_auths(kind)) {
    if (allowed == auth) return true;
  }
  return false;
}

// The port text matches default_port of SSH, the form's default kind; every other text field stays
// empty.
ConnectionForm ConnectionForm::new_form() {
  ConnectionForm form;
  form.port = "22";
  return form;
}

ConnectionForm ConnectionForm::from_profile(const ConnectionProfile& profile) {
  ConnectionForm form;
  form.name = profile.name;
  form.host = profile.host;
  // A device profile's stored port 0 becomes the text "0"; profile_from_form and validate_form
  // both ignore the port for that kind.
  form.port = std::to_string(profile.port);
  form.user = profile.user;
  form.group = profile.group;
  form.kind = profile.kind;
  form.auth = profile.auth;
  return form;
}

// Removes whole white-space characters one at a time from each end; an invalid byte at either end
// stops the stripping there. The result views the caller's text and lives only as long as it does.
std::string_view trim_text(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = trim_text(text);
  // The '+' is accepted only after trimming and only once, so " +80" parses but "++80" and "+ 80"
  // do not.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value stays below 655360 and cannot overflow; "65536" fails at
    // its last digit, while leading zeros as in "0080" give 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ConnectionProfile profile_from_form(const ConnectionForm& form, const kivo::Uuid& id) {
  ConnectionProfile profile;
  profile.id = id;
  profile.kind = form.kind;
  profile.auth = form.auth;
  if (form.kind != ConnectionKind::Kivo) {
    // An unparsable port falls back to the kind's default, e.g. "abc" on a VNC form gives 5900;
    // the inner value_or(0) covers a kind with no default. Device profiles keep port 0.
    profile.port = parse_port(form.port).value_or(default_port(form.kind).value_or(0));
  }
  profile.name = trim_text(form.name);
  profile.host = trim_text(form.host);
  profile.group = trim_text(form.group);
  // User is copied only for SSH and RDP; VNC and device profiles get an empty user whatever the
  // form holds.
  if (form.kind == ConnectionKind::Ssh || form.kind == ConnectionKind::Rdp) {
    profile.user = trim_text(form.user);
  }
  // The form carries no last-used, presence or favorite value, so a new record starts from these
  // defaults.
  profile.last_used = kNeverUsed;
  profile.presence = Presence::Unknown;
  profile.favorite = false;
  return profile;
}

// Problems are collected in the order name, host, port, target, each at most once; an empty host
// yields only kHostRequired, because validate_target returns nothing for an empty host.
std::vector<std::string> validate_form(const ConnectionForm& form) {
  std::vector<std::string> problems;
  if (trim_text(form.name).empty()) problems.emplace_back(kNameRequired);
  if (trim_text(form.host).empty()) problems.emplace_back(kHostRequired);
  if (form.kind != ConnectionKind::Kivo) {
    const auto port = parse_port(form.port);
    // Port 0 parses but is refused here, as is any text parse_port rejects.
    if (!port || *port == 0) problems.emplace_back(kPortOutOfRange);
  }
  if (auto target = validate_target(form.kind, form.host, form.auth)) {
    problems.push_back(std::move(*target));
  }
  return problems;
}

// The method is checked first; when the kind does not allow it, that message is returned without
// looking at the host.
std::optional<std::string> validate_target(ConnectionKind kind, std::string_view host,
                                           ConnectionAuth auth) {
  if (!auth_allowed(kind, auth)) {
    switch (kind) {
      case ConnectionKind::Ssh: return "SSH profiles support password or public-key authentication.";
      case ConnectionKind::Vnc: return "VNC profiles support password authentication only.";
      case ConnectionKind::Rdp: return "RDP profiles support password authentication only.";
      case ConnectionKind::Kivo: return "Kivo device profiles must use Kivo device identity.";
    }
  }
  const std::string_view trimmed = trim_text(host);
  // An empty host is the form's "Host is required"; it is not a second problem here.
  if (trimmed.empty()) return std::nullopt;
  if (kind == ConnectionKind::Kivo) {
    // A device host must parse as an endpoint id after trimming; the host-name rules below never
    // apply to it.
    if (!kivo::p2p::EndpointId::parse(trimmed)) return std::string(kKivoHostNotEndpointId);
    return std::nullopt;
  }
  if (auto problem = host_name_problem(trimmed)) return std::string(*problem);
  return std::nullopt;
}

std::optional<std::string_view> host_name_problem(std::string_view host) {
  // Checked in order: '@' anywhere, then any byte not allowed, then a single colon, so
  // "me@host:22" reports only the user name.
  if (host.find('@') != std::string_view::npos) return kHostHasUser;
  for (const char c : host) {
    // Any byte of a multi-byte UTF-8 sequence is 0x80 or above and passes unchecked; '%' passes as
    // well.
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits, '.', '-', '_' and the colons and brackets of IPv6; bytes of other
    // scripts' letters (internationalised names) pass.
    const bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!ok) return kHostNotAName;
  }
  // One colon is a port; an IPv6 address has several (and may stand in brackets).
  if (std::count(host.begin(), host.end(), ':') == 1) return kHostHasPort;
  return std::nullopt;
}

std::vector<std::string> visible_problems(const std::vector<std::string>& problems,
                                          const ProblemVisibility& visibility) {
  if (visibility.save_attempted) return problems;
  std::vector<std::string> shown;
  // Matching is by message prefix, so only messages that begin with one of the field constants can
  // show before a save attempt; validate_target's method messages begin with none of them and
  // appear only after one.
  for (const std::string& problem : problems) {
    const bool show =
        (visibility.name_touched && begins_with(problem, kNameRequired)) ||
        (visibility.host_touched &&
         (begins_with(problem, kHostRequired) || begins_with(problem, kKivoHostNotEndpointId) ||
          begins_with(problem, kHostHasUser) || begins_with(problem, kHostHasPort) ||
          begins_with(problem, kHostNotAName))) ||
        (visibility.port_touched && begins_with(problem, kPortOutOfRange));
    if (show) shown.push_back(problem);
  }
  return shown;
}

// Validates afresh on every call; nothing is kept between calls.
std::vector<std::string> visible_form_problems(const ConnectionForm& form,
                                               const ProblemVisibility& visibility) {
  return visible_problems(validate_form(form), visibility);
}

}  // namespace remote::doc
