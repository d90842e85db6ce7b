// The four risky user actions — connect, delete, trust and forget a host key — open a
// confirmation sheet first; confirming re-checks what the sheet showed.

#include <cstdlib>

#include "actions/dispatch.h"
#include "app/confirmation.h"
#include "app/remote_app.h"
#include "doc/availability.h"
#include "kivo/base/overloaded.h"
#include "session/host_keys.h"

namespace remote::app {
namespace {

// Shown when a request names a profile that `find_profile` can no longer find.
constexpr const char* kGoneNotice = "That saved connection no longer exists.";

// Picks the trust or forget wording in `window_text`.
enum class HostKeyStep { Trust, Forget };

// What the window says when trusting or forgetting a key did not happen.
std::string window_text(const session::HostKeyError& error, HostKeyStep step) {
  // Only the Stale case words trust and forget differently about the cause. The final return
  // covers a kind value outside the listed cases.
  const bool trust = step == HostKeyStep::Trust;
  switch (error.kind) {
    case session::HostKeyError::Kind::Stale:
      return trust ? "The observed SSH host key changed before it was trusted. Review it again."
                   : "The SSH host key is no longer the changed key you approved for removal. Reconnect to review it "
                     "again.";
    case session::HostKeyError::Kind::StoreUnavailable:
      return "Could not use private SSH host-key storage: " + error.detail;
    case session::HostKeyError::Kind::WriteFailed:
      return (trust ? "Could not save SSH host-key trust: " : "Could not forget SSH host-key trust: ") + error.detail;
  }
  return error.detail;
}

}  // namespace

// For example, an SSH profile at example.com, port 22, user alice gives
// "SSH|example.com|22|alice|<auth label>". Renaming, regrouping or favouriting leaves it equal, so
// those edits never block a confirmation.
std::string target_snapshot(const doc::ConnectionProfile& p) {
  return std::string(doc::short_label(p.kind)) + "|" + p.host + "|" + std::to_string(p.port) + "|" + p.user + "|" +
         std::string(doc::display_label(p.auth));
}

// Every alternative has an `id`. The returned reference points into `confirmation` and is valid
// only while that variant lives.
const kivo::Uuid& confirmation_profile(const PendingConfirmation& confirmation) {
  return std::visit([](const auto& c) -> const kivo::Uuid& { return c.id; }, confirmation);
}

// What the user's own OpenSSH known_hosts files say of a key (read once, as the sheet opens).
ssh::OpenSshKnownHostsAnswer openssh_verdict(const doc::ConnectionProfile& profile, const ssh::HostKeyIdentity& key) {
  // HOME must be set and start with '/'. Otherwise no files are read and a default-constructed
  // answer is returned.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  const auto files = ssh::default_openssh_known_hosts_files(home);
  return ssh::check_openssh_known_hosts(files, profile.host, profile.port, key);
}

// One lambda per alternative. For plain sheets `body` and `lead` are the same text and `key` stays
// empty. The trust sheet splits its text around the key so it can be drawn in monospace, while
// `body` still holds the whole sentence.
SheetText sheet_text(const PendingConfirmation& confirmation, const std::string& name) {
  return std::visit(
      kivo::Overloaded{
          [&](const ConfirmConnect&) -> SheetText {
            const std::string body =
                "This opens a live remote session. Remote will recheck the saved target and access before anything is "
                "sent.";
            return {.title = "Connect to " + name + "?",
                    .body = body,
                    .lead = body,
                    .description = "The target and access are rechecked before a remote session opens.",
                    .confirm_label = "Connect"};
          },
          [&](const ConfirmDelete&) -> SheetText {
            const std::string body = "This removes the shared saved profile from Remote. It does not modify the remote machine.";
            return {.title = "Delete " + name + "?",
                    .body = body,
                    .lead = body,
                    .description = "This removes the shared saved profile, not the remote machine.",
                    .confirm_label = "Delete"};
          },
          [&](const ConfirmTrustHostKey& c) -> SheetText {
            const std::string key = c.identity.algorithm + " " + c.identity.fingerprint;
            std::string note;
            bool alarm = false;
            // Unknown leaves the note empty. Matches adds a reassuring line, and Differs and
            // Revoked set `alarm` so the note is drawn as a warning.
            switch (c.openssh.verdict) {
              case ssh::OpenSshKnownHostsVerdict::Unknown: break;
              case ssh::OpenSshKnownHostsVerdict::Matches:
                note = "This key matches the one in your OpenSSH known_hosts for this host.";
                break;
              case ssh::OpenSshKnownHostsVerdict::Differs: {
                std::string algorithms;
                // The differing key algorithms are joined with ", ", with no separator before the
                // first.
                for (const auto& a : c.openssh.algorithms) algorithms += (algorithms.empty() ? "" : ", ") + a;
                note = "Warning: your OpenSSH known_hosts lists a different key for this host (" + algorithms +
                       "). Do not trust this one unless you know why it changed.";
                alarm = true;
                break;
              }
              case ssh::OpenSshKnownHostsVerdict::Revoked:
                note = "Warning: your OpenSSH known_hosts marks this key as revoked. Do not trust it.";
                alarm = true;
                break;
            }
            return {.title = "Trust SSH key for " + name + "?",
                    .body = "Verify this out of band before trusting: " + key + ". This pin is private to this device.",
                    .lead = "Verify this out of band before trusting:",
                    .key = key,
                    .rest = "This pin is private to this device.",
                    .note = note,
                    .alarm = alarm,
                    .description =
                        "Verify " + key + " out of band. This device-private trust is checked again before connecting.",
                    .confirm_label = "Trust key"};
          },
          [&](const ConfirmClose&) -> SheetText {
            const std::string body =
                "This ends the remote session and whatever runs in it. The saved profile stays.";
            return {.title = "Close the session to " + name + "?",
                    .body = body,
                    .lead = body,
                    .description = "Ends the connected remote session; the saved profile is not changed.",
                    .confirm_label = "Close session"};
          },
          [&](const ConfirmForgetHostKey& c) -> SheetText {
            const std::string body =
                "This removes only this device's saved host-key pin. Reconnect to inspect and explicitly trust a "
                "replacement key.";
            return {.title = "Forget SSH key for " + name + "?",
                    .body = body,
                    .lead = body,
                    .key = c.pinned ? c.pinned->algorithm + " " + c.pinned->fingerprint : "",
                    .description =
                        "Remove this device-private pin, then reconnect to inspect a replacement key before trusting it.",
                    .confirm_label = "Forget key"};
          },
      },
      confirmation);
}

// The checks run in order. A missing profile sets a notice; a live session is shown with no sheet;
// a transport that is not Ready opens the session directly so the reason shows at once. Only a
// Ready profile reaches the confirmation sheet.
void RemoteApp::apply(const msg::RequestConnect& m) {
  const auto* profile = find_profile(m.id);
  if (profile == nullptr) {
    notice_ = kGoneNotice;
    return;
  }
  // A profile with a live session gets that session shown: a new login would be a second one,
  // which "New session" asks for.
  if (const auto live = sessions_.sessions_of(m.id); !live.empty()) {
    // `front()` picks the first of the profile's live sessions. Opening another one is left to
    // "New session".
    show_session(live.front());
    return;
  }
  if (doc::availability(*profile) != doc::TransportAvailability::Ready) {
    // Nothing would be sent: show why at once instead of asking first.
    open_session(m.id);
    return;
  }
  notice_.reset();
  // The snapshot is captured now and compared again in ConfirmPending. A null `restart` and a
  // false `beside` mean a new tab at the end.
  pending_confirmation_ = ConfirmConnect{m.id, target_snapshot(*profile), std::nullopt};
  // No text field keeps the focus while the sheet is open.
  blur_field();
}

// Same path as RequestConnect without the live-session check, and `beside` is true so the new tab
// opens next to the shown session.
void RemoteApp::apply(const msg::RequestNewSession& m) {
  const auto* profile = find_profile(m.id);
  if (profile == nullptr) {
    notice_ = kGoneNotice;
    return;
  }
  if (doc::availability(*profile) != doc::TransportAvailability::Ready) {
    open_session(m.id, true);
    return;
  }
  notice_.reset();
  pending_confirmation_ = ConfirmConnect{m.id, target_snapshot(*profile), std::nullopt, true};
  blur_field();
}

// The profile is found through the session. Availability is not checked here, and `restart` names
// the session so confirming can start it again.
void RemoteApp::apply(const msg::RequestRetry& m) {
  const auto* profile = profile_of(m.session);
  if (profile == nullptr) {
    notice_ = kGoneNotice;
    return;
  }
  notice_.reset();
  pending_confirmation_ = ConfirmConnect{profile->id, target_snapshot(*profile), m.session};
  blur_field();
}

void RemoteApp::apply(const msg::RequestDelete& m) {
  const auto* profile = find_profile(m.id);
  if (profile == nullptr) {
    notice_ = kGoneNotice;
    return;
  }
  notice_.reset();
  pending_confirmation_ = ConfirmDelete{m.id, target_snapshot(*profile)};
  blur_field();
}

// A missing profile returns without a notice. Only a NeedsTrust observation opens the sheet; a
// Changed key or no observation gives the notice instead.
void RemoteApp::apply(const msg::RequestTrustHostKey& m) {
  const auto* profile = profile_of(m.session);
  if (profile == nullptr) return;
  const auto observation = host_key_observation(m.session);
  const auto* fresh = observation ? std::get_if<ssh::NeedsTrust>(&*observation) : nullptr;
  if (fresh == nullptr) {
    notice_ =
        "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be reviewed again.";
    return;
  }
  pending_confirmation_ = ConfirmTrustHostKey{profile->id, target_snapshot(*profile), m.session, fresh->observed,
                                              openssh_verdict(*profile, fresh->observed)};
  blur_field();
}

void RemoteApp::apply(const msg::RequestForgetHostKey& m) {
  const auto* profile = profile_of(m.session);
  if (profile == nullptr) return;
  const auto observation = host_key_observation(m.session);
  // Forgetting needs a Changed observation. Its `expected` key, the pinned one, is what the sheet
  // shows.
  if (!observation || !std::holds_alternative<ssh::Changed>(*observation)) {
    notice_ = "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target first.";
    return;
  }
  pending_confirmation_ = ConfirmForgetHostKey{profile->id, target_snapshot(*profile), m.session,
                                               std::get<ssh::Changed>(*observation).expected};
  blur_field();
}

// Opens the trust sheet for a key identity given directly rather than read from a session. The
// session is recorded as 0, the focus is left as it is, and a repaint is requested.
void RemoteApp::open_trust_confirmation(const Uuid& id, ssh::HostKeyIdentity identity) {
  const auto* profile = find_profile(id);
  if (profile == nullptr) return;
  auto verdict = openssh_verdict(*profile, identity);
  pending_confirmation_ =
      ConfirmTrustHostKey{id, target_snapshot(*profile), 0, std::move(identity), std::move(verdict)};
  needs_repaint_ = true;
}

// Drops the sheet and tells the user nothing was changed.
void RemoteApp::apply(const msg::CancelPending&) {
  pending_confirmation_.reset();
  notice_ = "Action cancelled. No connection or profile was changed.";
}

void RemoteApp::apply(const msg::ConfirmPending&, kivo::doc::Document& document) {
  if (!pending_confirmation_) return;
  // The confirmation is moved out and cleared before anything else. The sheet is closed on every
  // path below, including an early return.
  const PendingConfirmation confirmation = std::move(*pending_confirmation_);
  pending_confirmation_.reset();
  const kivo::Uuid id = confirmation_profile(confirmation);
  const auto* profile = find_profile(id);
  // A missing profile stops every kind, close included.
  if (profile == nullptr) {
    notice_ = "The saved connection was removed before confirmation.";
    return;
  }
  // Closing acts on the session, whatever became of its profile.
  if (const auto* close = std::get_if<ConfirmClose>(&confirmation)) {
    close_session(close->session);
    return;
  }
  const std::string recorded = std::visit([](const auto& c) { return c.snapshot; }, confirmation);
  // Changing the port from 22 to 2222, or the host, user, kind or auth method, changes the
  // snapshot and stops the action. Renaming does not.
  if (target_snapshot(*profile) != recorded) {
    notice_ = "This connection changed while confirmation was open. Review the current profile, then try again.";
    return;
  }
  std::visit(
      kivo::Overloaded{
          [&](const ConfirmConnect& c) {
            // A retry restarts its session only if `sessions_` still has it. Otherwise a fresh
            // session opens, beside the shown one when `beside` is set.
            if (c.restart && sessions_.find(*c.restart) != nullptr) {
              restart_session(*c.restart);
            } else {
              open_session(id, c.beside);
            }
          },
          [&](const ConfirmDelete&) {
            // The profile is removed from the app's own list first, then the delete is dispatched
            // to the document.
            auto& profiles = profiles_mut();
            std::erase_if(profiles, [&](const doc::ConnectionProfile& p) { return p.id == id; });
            actions::dispatch_action(document, actions::DeleteConnection{id}, action_host().get());
            // When the deleted profile was selected, the selection moves to the first visible
            // profile.
            if (selected_ == id) select_first_visible();
            // A form still editing the profile goes with it: its Save would bring the profile back.
            if (const auto* form = std::get_if<screen::Form>(&screen_)) {
              const auto* edit = std::get_if<FormEdit>(&form->mode);
              if (edit != nullptr && edit->id == id) {
                screen_ = screen::List{};
                blur_field();
              }
            }
          },
          [&](const ConfirmTrustHostKey& c) {
            // The key is trusted against the session's current observation together with the
            // identity the sheet showed. On failure the notice explains why and the session is not
            // restarted; on success it restarts.
            auto trusted = session::trust_observed_key(host_key_observation(c.session), profile->host, profile->port,
                                                       c.identity);
            if (!trusted) {
              notice_ = window_text(trusted.error(), HostKeyStep::Trust);
              return;
            }
            restart_session(c.session);
          },
          [&](const ConfirmForgetHostKey& c) {
            // On success the value tells whether a pin was found and removed. Either way the
            // session is then closed.
            auto removed = session::forget_changed_key(host_key_observation(c.session), profile->host, profile->port);
            if (!removed) {
              notice_ = window_text(removed.error(), HostKeyStep::Forget);
              return;
            }
            notice_ = *removed ? "Forgot the local SSH host-key pin. Reconnect to review the next key before trusting it."
                               : "No local SSH host-key pin was found for this target. Reconnect to review its key.";
            close_session(c.session);
          },
          [&](const ConfirmClose&) {},
      },
      confirmation);
}

}  // namespace remote::app
