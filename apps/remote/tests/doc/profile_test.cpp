/*
 * Checks the profile module's texts, form parsing and validation as tables of inputs and expected
 * results. Each connection kind and auth method has several text forms, and the readers must take
 * back only the exact form they were given. A form holds raw field text that `profile_from_form`
 * trims and parses into a profile, falling back to the kind's default port. `validate_form` lists
 * every problem in a fixed order, `validate_target` checks only the host for a kind and method,
 * and `visible_form_problems` filters that list by which fields were touched or whether a save was
 * attempted.
 */
#include "doc/profile.h"

#include <gtest/gtest.h>

#include "kivo/p2p/endpoint_id.h"

namespace remote::doc {
namespace {

// A constant 32-byte seed gives the same valid endpoint text on every call, used as the host of
// Kivo device forms; dropping one character of it makes it invalid.
std::string endpoint_text() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return kivo::p2p::EndpointId::from_secret_seed(seed).to_string();
}

// Each kind has five texts: document, display, JSON, short tag and default port. The loop also
// checks that the document and JSON readers map their own texts back to the kind.
TEST(ProfileTexts, EveryFormOfEveryVariant) {
  const struct {
    ConnectionKind kind;
    std::string_view document, display, json, tag;
    std::optional<std::uint16_t> port;
  } kinds[] = {
      {ConnectionKind::Ssh, "SSH", "SSH", "Ssh", "SSH", 22},
      {ConnectionKind::Vnc, "VNC", "VNC", "Vnc", "VNC", 5900},
      {ConnectionKind::Rdp, "RDP", "RDP", "Rdp", "RDP", 3389},
      {ConnectionKind::Kivo, "Kivo", "Kivo device", "Kivo", "Kivo", std::nullopt},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(document_text(k.kind), k.document);
    EXPECT_EQ(display_label(k.kind), k.display);
    EXPECT_EQ(json_text(k.kind), k.json);
    EXPECT_EQ(short_label(k.kind), k.tag);
    EXPECT_EQ(default_port(k.kind), k.port);
    EXPECT_EQ(kind_from_document_text(k.document), k.kind);
    EXPECT_EQ(kind_from_json_text(k.json), k.kind);
  }

  const struct {
    ConnectionAuth auth;
    std::string_view document, identifier, json;
  } auths[] = {
      {ConnectionAuth::Password, "Password", "password", "Password"},
      {ConnectionAuth::PublicKey, "Public key", "public-key", "PublicKey"},
      {ConnectionAuth::DeviceIdentity, "Device identity", "device-identity", "DeviceIdentity"},
  };
  for (const auto& a : auths) {
    EXPECT_EQ(document_text(a.auth), a.document);
    // For auth methods the display label is the same text as the document form, so one column
    // serves both checks.
    EXPECT_EQ(display_label(a.auth), a.document);
    EXPECT_EQ(identifier_text(a.auth), a.identifier);
    EXPECT_EQ(json_text(a.auth), a.json);
    EXPECT_EQ(auth_from_document_text(a.document), a.auth);
    EXPECT_EQ(auth_from_json_text(a.json), a.auth);
  }

  EXPECT_EQ(document_text(Presence::Online), "online");
  EXPECT_EQ(document_text(Presence::Offline), "offline");
  EXPECT_EQ(document_text(Presence::Unknown), "unknown");
  EXPECT_EQ(presence_from_document_text("offline"), Presence::Offline);

  // The readers match exactly: other spellings are someone else's data, not a variant.
  for (std::string_view text : {"ssh", "Kivo device", " SSH", "Ssh"}) {
    EXPECT_EQ(kind_from_document_text(text), std::nullopt) << text;
  }
  // "SSH" is the document form, not the JSON form, so the JSON reader refuses it.
  for (std::string_view text : {"SSH", "ssh", "KIVO"}) {
    EXPECT_EQ(kind_from_json_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(auth_from_document_text("public-key"), std::nullopt);
  EXPECT_EQ(auth_from_json_text("Public key"), std::nullopt);
  EXPECT_EQ(presence_from_document_text("Online"), std::nullopt);
}

TEST(ProfileTexts, AllowedMethodsPerKind) {
  using enum ConnectionAuth;
  const struct {
    ConnectionKind kind;
    std::vector<ConnectionAuth> allowed;
  } cases[] = {
      {ConnectionKind::Ssh, {Password, PublicKey}},
      {ConnectionKind::Vnc, {Password}},
      {ConnectionKind::Rdp, {Password}},
      {ConnectionKind::Kivo, {DeviceIdentity}},
  };
  for (const auto& c : cases) {
    auto allowed = allowed_auths(c.kind);
    EXPECT_EQ(std::vector<ConnectionAuth>(allowed.begin(), allowed.end()), c.allowed);
    for (ConnectionAuth auth : kAllAuths) {
      const bool listed = std::find(c.allowed.begin(), c.allowed.end(), auth) != c.allowed.end();
      EXPECT_EQ(auth_allowed(c.kind, auth), listed);
    }
  }
}

// Trimming removes ASCII and Unicode white space such as the no-break, ideographic and em space
// and the paragraph separator at both ends, but leaves other characters and byte sequences that
// are not whole UTF-8 characters untouched.
TEST(ProfileForm, TrimAndPortParsing) {
  const struct {
    std::string_view in, out;
  } trims[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \v\f", "x"},
      {"\u00a0\u3000name\u2003\u2029", "name"},
      {"\u200bname", "\u200bname"},  // zero-width space is not white space
      {"\xe2\x80", "\xe2\x80"},      // a cut sequence is kept, not eaten
      {" \xff ", "\xff"},
      {"", ""},
      {" \u00a0 ", ""},
  };
  for (const auto& t : trims) EXPECT_EQ(trim_text(t.in), t.out) << t.in;

  // `parse_port` takes one leading plus sign, leading zeros and surrounding white space, Unicode
  // spaces included; it refuses a minus sign, hex, inner spaces, trailing letters, values above
  // 65535 and long digit runs that would overflow. "0" parses to 0 here even though
  // `validate_form` rejects it.
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } ports[] = {
      {"22", 22},         {" 22 ", 22},    {"+22", 22},   {"0", 0},        {"65535", 65535},
      {"00022", 22},      {"65536", {}},   {"-1", {}},    {"22a", {}},     {"", {}},
      {"+", {}},          {"++22", {}},    {"2 2", {}},   {"0x16", {}},    {"99999999999", {}},
      {"\u00a022\t", 22}, {"\u0662\u0662", {}},  // Arabic-Indic digits are not decimal digits here
  };
  for (const auto& p : ports) EXPECT_EQ(parse_port(p.text), p.port) << p.text;
}

TEST(ProfileForm, NewAndExistingForms) {
  const ConnectionForm fresh = ConnectionForm::new_form();
  // A fresh form is an SSH form with password auth whose port text is already "22", the SSH
  // default, and all other text fields empty.
  EXPECT_EQ(fresh, (ConnectionForm{"", "", "22", "", "", ConnectionKind::Ssh, ConnectionAuth::Password}));

  ConnectionProfile profile;
  profile.name = "Lab";
  profile.host = "lab.example";
  profile.port = 2222;
  profile.user = "ops";
  profile.group = "Work";
  profile.kind = ConnectionKind::Ssh;
  profile.auth = ConnectionAuth::PublicKey;
  // `from_profile` turns the numeric port back into text, 2222 becoming "2222".
  EXPECT_EQ(ConnectionForm::from_profile(profile),
            (ConnectionForm{"Lab", "lab.example", "2222", "ops", "Work", ConnectionKind::Ssh,
                            ConnectionAuth::PublicKey}));
}

// Every text field is trimmed. A port that fails to parse falls back to the kind's default: "nope"
// for RDP gives 3389, "70000" for SSH gives 22, an empty field for VNC gives 5900. VNC drops the
// user while RDP keeps it, and a Kivo profile drops both the user and the port, leaving port 0.
// "0" for SSH parses and stays 0.
TEST(ProfileForm, ProfileFromForm) {
  const kivo::Uuid id = kivo::Uuid::new_v4();
  const struct {
    ConnectionForm form;
    std::string name, host, user, group;
    std::uint16_t port;
  } cases[] = {
      {{" Lab ", " lab.example\t", " 2222 ", " ops ", " Work ", ConnectionKind::Ssh, ConnectionAuth::Password},
       "Lab", "lab.example", "ops", "Work", 2222},
      {{"Desk", "desk", "+5901", "ignored", "", ConnectionKind::Vnc, ConnectionAuth::Password},
       "Desk", "desk", "", "", 5901},
      {{"Win", "win", "nope", " admin ", "", ConnectionKind::Rdp, ConnectionAuth::Password},
       "Win", "win", "admin", "", 3389},
      {{"Ssh", "h", "70000", "", "", ConnectionKind::Ssh, ConnectionAuth::Password}, "Ssh", "h", "", "", 22},
      {{"Vnc", "h", "", "", "", ConnectionKind::Vnc, ConnectionAuth::Password}, "Vnc", "h", "", "", 5900},
      {{"Tablet", " node ", "22", "someone", "g", ConnectionKind::Kivo, ConnectionAuth::DeviceIdentity},
       "Tablet", "node", "", "g", 0},
      {{"Zero", "h", "0", "", "", ConnectionKind::Ssh, ConnectionAuth::Password}, "Zero", "h", "", "", 0},
  };
  for (const auto& c : cases) {
    const ConnectionProfile p = profile_from_form(c.form, id);
    SCOPED_TRACE(c.form.name);
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.group, c.group);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.kind, c.form.kind);
    EXPECT_EQ(p.auth, c.form.auth);
    // Every profile built from a form starts as not a favorite, never used and with unknown
    // presence, whatever the form holds.
    EXPECT_FALSE(p.favorite);
    EXPECT_EQ(p.last_used, "Never");
    EXPECT_EQ(p.presence, Presence::Unknown);
  }
}

// Problems come in the order name, host, port, then method. An empty or "0" port counts as out of
// range. For Kivo forms the host is checked as endpoint text after trimming. A Kivo form with the
// wrong method reports only the method, not the host, and an empty Kivo host reports "Host is
// required" rather than the endpoint problem.
TEST(ProfileForm, ValidateForm) {
  using K = ConnectionKind;
  using A = ConnectionAuth;
  const std::string endpoint = endpoint_text();
  const std::string ssh_method = "SSH profiles support password or public-key authentication.";
  const std::string port = std::string(kPortOutOfRange);
  const std::string node = std::string(kKivoHostNotEndpointId);
  const struct {
    ConnectionForm form;
    std::vector<std::string> problems;
  } cases[] = {
      {{"Lab", "lab", "22", "", "", K::Ssh, A::Password}, {}},
      {{"Lab", "lab", " 22 ", "", "", K::Ssh, A::PublicKey}, {}},
      {{"Lab", "lab", "+22", "", "", K::Ssh, A::Password}, {}},
      {{"Lab", "lab", "0", "", "", K::Ssh, A::Password}, {port}},
      {{"Lab", "lab", "65536", "", "", K::Ssh, A::Password}, {port}},
      {{"Lab", "lab", "-1", "", "", K::Ssh, A::Password}, {port}},
      {{"Lab", "lab", "22a", "", "", K::Vnc, A::Password}, {port}},
      {{"", "", "", "", "", K::Ssh, A::Password}, {"Name is required", "Host is required", port}},
      {{"  ", "\t", "22", "", "", K::Ssh, A::Password}, {"Name is required", "Host is required"}},
      {{"", "lab", "22", "", "", K::Ssh, A::DeviceIdentity}, {"Name is required", ssh_method}},
      {{"D", "d", "5900", "", "", K::Vnc, A::PublicKey}, {"VNC profiles support password authentication only."}},
      {{"W", "w", "3389", "", "", K::Rdp, A::DeviceIdentity}, {"RDP profiles support password authentication only."}},
      {{"T", endpoint, "", "", "", K::Kivo, A::Password}, {"Kivo device profiles must use Kivo device identity."}},
      // Device profiles have no port: whatever the port field holds is ignored.
      {{"T", endpoint, "not a port", "", "", K::Kivo, A::DeviceIdentity}, {}},
      {{"T", " " + endpoint + "\n", "0", "", "", K::Kivo, A::DeviceIdentity}, {}},
      {{"T", "tablet.local", "", "", "", K::Kivo, A::DeviceIdentity}, {node}},
      {{"T", endpoint.substr(1), "", "", "", K::Kivo, A::DeviceIdentity}, {node}},
      {{"T", "", "", "", "", K::Kivo, A::DeviceIdentity}, {"Host is required"}},
      {{"", "x", "x", "", "", K::Kivo, A::Password}, {"Name is required", "Kivo device profiles must use Kivo device identity."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_form(c.form), c.problems) << c.form.name << "/" << c.form.host << "/" << c.form.port;
  }

  // The same target check decides on a saved profile.
  EXPECT_EQ(validate_target(K::Ssh, "", A::Password), std::nullopt);
  EXPECT_EQ(validate_target(K::Kivo, "  ", A::DeviceIdentity), std::nullopt);
  EXPECT_EQ(validate_target(K::Kivo, endpoint, A::DeviceIdentity), std::nullopt);
  EXPECT_EQ(validate_target(K::Vnc, endpoint, A::Password), std::nullopt);
}

// The same host rules hold for SSH and VNC: a user part, a port suffix, spaces, tabs, slashes or a
// scheme are refused, while IPv4, IPv6 with or without brackets and zone, underscores and
// non-ASCII names pass. "::1" passes although it contains colons.
TEST(ProfileForm, HostTextsThatNameNoHostAreRefused) {
  using K = ConnectionKind;
  const std::optional<std::string> fine;
  const std::optional<std::string> user(kHostHasUser);
  const std::optional<std::string> port(kHostHasPort);
  const std::optional<std::string> name(kHostNotAName);
  const struct {
    std::string host;
    std::optional<std::string> problem;
  } cases[] = {
      {"build.example.net", fine},  {"10.0.0.20", fine},        {"::1", fine},
      {"[fe80::1%eth0]", fine},     {"my_box-2.lan", fine},     {"bücher.example", fine},
      {"  padded.example  ", fine},  // trimmed before it is used
      {"admin@build.example.net", user}, {"build.example.net:2222", port}, {"build example", name},
      {"build/etc", name},           {"host\tname", name},     {"ssh://host", name},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_target(K::Ssh, c.host, ConnectionAuth::Password), c.problem) << c.host;
    EXPECT_EQ(validate_target(K::Vnc, c.host, ConnectionAuth::Password), c.problem) << c.host;
  }
  // Shown once the host field was left, like the other host problems.
  const ConnectionForm form{"Box", "me@box", "22", "", "", K::Ssh, ConnectionAuth::Password};
  // The user problem from "me@box" shows only when the host field was touched; touching the name
  // field alone shows nothing because the name is fine.
  EXPECT_EQ(visible_form_problems(form, {.host_touched = true}), std::vector<std::string>{std::string(kHostHasUser)});
  EXPECT_TRUE(visible_form_problems(form, {.name_touched = true}).empty());
}

// Each field's problem shows only once that field was touched, in the same order as
// `validate_form`. A save attempt shows everything, including the method mismatch.
TEST(ProfileForm, VisibleProblemsFollowTouchedFieldsUntilSaveIsAttempted) {
  const std::string port = std::string(kPortOutOfRange);
  const std::string node = std::string(kKivoHostNotEndpointId);
  const ConnectionForm empty_ssh{"", "", "0", "", "", ConnectionKind::Ssh, ConnectionAuth::DeviceIdentity};
  const ConnectionForm bad_device{"T", "x", "", "", "", ConnectionKind::Kivo, ConnectionAuth::DeviceIdentity};
  const std::string method = "SSH profiles support password or public-key authentication.";
  const struct {
    ConnectionForm form;
    ProblemVisibility seen;
    std::vector<std::string> shown;
  } cases[] = {
      {empty_ssh, {}, {}},
      {empty_ssh, {.name_touched = true}, {"Name is required"}},
      {empty_ssh, {.host_touched = true}, {"Host is required"}},
      {empty_ssh, {.port_touched = true}, {port}},
      {empty_ssh, {.name_touched = true, .host_touched = true, .port_touched = true},
       {"Name is required", "Host is required", port}},
      // A method mismatch belongs to no field and waits for a save attempt.
      {empty_ssh, {.save_attempted = true}, {"Name is required", "Host is required", port, method}},
      {bad_device, {.name_touched = true, .port_touched = true}, {}},
      {bad_device, {.host_touched = true}, {node}},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_form_problems(c.form, c.seen), c.shown);
}

}  // namespace
}  // namespace remote::doc
