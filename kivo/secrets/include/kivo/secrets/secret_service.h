#pragma once
// Secrets kept in the desktop's Secret Service (the keyring) through libsecret, one secret per
// set of attributes.
//
// Threads: the functions without "in_background" talk to the session bus and may wait on it,
// and on a keyring that shows an unlock prompt, up to their time limit. Call them from a worker
// thread, never from the UI thread. The UI thread uses the *_in_background forms: each runs the
// call on a thread of its own ("kivo-secrets") and hands the result over through a oneshot the
// UI polls; `wake` (may be empty) is called from that thread once the result is there.
//
// Availability: with no session bus (no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus),
// or no Secret Service provider on it, every call fails with SecretsError::Kind::Unavailable
// quickly; no bus is ever started (autolaunched) by these calls.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/secrets/secret_text.h"
#include "kivo/sync/oneshot.h"

namespace kivo::secrets {

enum class SecretKind { Password, Passphrase };

// The text stored in the "kind" attribute: "password" or "passphrase".
std::string_view secret_kind_text(SecretKind kind);

// What a secret is filed under. Every field is one attribute; a lookup matches all of them.
struct SecretAttributes {
  std::string application;  // the application id, e.g. "io.kivo.remote"
  std::string profile;      // the saved profile's id
  std::string target;       // what the secret opens: ssh_target() or vnc_target()
  SecretKind kind = SecretKind::Password;
  friend bool operator==(const SecretAttributes&, const SecretAttributes&) = default;
};

// "ssh://user@host:port" and "vnc://host:port"; a host with a colon (IPv6) is bracketed.
std::string ssh_target(std::string_view user, std::string_view host, unsigned port);
std::string vnc_target(std::string_view host, unsigned port);

struct SecretsError {
  enum class Kind {
    Unavailable,  // no session bus, no provider, or the provider did not answer in time
    Failed,       // the provider answered with an error (locked and not unlocked, refused, ...)
  };
  Kind kind = Kind::Failed;
  std::string text;
  friend bool operator==(const SecretsError&, const SecretsError&) = default;
};

// How long one call may take. A keyring may ask the user to unlock it first, so the time for
// real operations is generous; the probe only needs the provider to answer.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr std::chrono::milliseconds kOperationTimeout{60000};

// Whether a Secret Service answers on the session bus.
[[nodiscard]] std::expected<void, SecretsError> probe(std::chrono::milliseconds timeout = kProbeTimeout);

// Stores (or replaces) the secret under `attributes` in the default keyring; `label` is what
// the keyring shows the user. The secret is never logged.
[[nodiscard]] std::expected<void, SecretsError> store(const SecretAttributes& attributes, std::string_view label,
                                                      const SecretText& secret,
                                                      std::chrono::milliseconds timeout = kOperationTimeout);

// The secret under `attributes`, or nullopt when none is stored.
[[nodiscard]] std::expected<std::optional<SecretText>, SecretsError> lookup(
    const SecretAttributes& attributes, std::chrono::milliseconds timeout = kOperationTimeout);

// Removes every secret under `attributes`; whether one was removed.
[[nodiscard]] std::expected<bool, SecretsError> clear(const SecretAttributes& attributes,
                                                      std::chrono::milliseconds timeout = kOperationTimeout);

using ProbeResult = std::expected<void, SecretsError>;
using StoreResult = std::expected<void, SecretsError>;
using LookupResult = std::expected<std::optional<SecretText>, SecretsError>;
using ClearResult = std::expected<bool, SecretsError>;

// The same calls on a thread of their own. If no thread can be started the answer is already
// there (Unavailable, with the system's text).
[[nodiscard]] sync::OneshotReceiver<ProbeResult> probe_in_background(std::function<void()> wake = {},
                                                                     std::chrono::milliseconds timeout = kProbeTimeout);
[[nodiscard]] sync::OneshotReceiver<StoreResult> store_in_background(
    SecretAttributes attributes, std::string label, SecretText secret, std::function<void()> wake = {},
    std::chrono::milliseconds timeout = kOperationTimeout);
[[nodiscard]] sync::OneshotReceiver<LookupResult> lookup_in_background(
    SecretAttributes attributes, std::function<void()> wake = {}, std::chrono::milliseconds timeout = kOperationTimeout);
[[nodiscard]] sync::OneshotReceiver<ClearResult> clear_in_background(
    SecretAttributes attributes, std::function<void()> wake = {}, std::chrono::milliseconds timeout = kOperationTimeout);

}  // namespace kivo::secrets
