#pragma once
// What a login needs from the user, for every live session: an SSH password or key passphrase,
// the server's keyboard-interactive questions, a VNC desktop's password, and the desktop's
// keyring (the Secret Service) that may already hold the password or keep one that worked.
// The broker starts each session's transport with the secrets it has, asks the user what only
// the user knows (one question at a time per session; the window shows the current tab's), and
// answers the waiting login. Passwords the user typed are wiped once used.
//
// Threads: UI thread only. The keyring is asked on background threads of its own (kivo::secrets),
// whose answers the broker takes in poll().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_requests.h"
#include "doc/profile.h"
#include "kivo/secrets/secret_service.h"
#include "kivo/sync/oneshot.h"
#include "session/remote_surface.h"
#include "session/session_id.h"

namespace remote::session {

// A question for the user on behalf of one session's login.
struct LoginQuestion {
  enum class Purpose {
    SshPassword,  // the running login wants the account's password
    SshQuestion,  // the running login's other questions (its prompts, or a key's passphrase)
    VncPassword,  // the desktop asked for VNC Authentication
  };
  SessionId session = 0;
  Purpose purpose = Purpose::SshPassword;
  std::string title;
  std::string instruction;
  std::vector<ssh::AuthPrompt> prompts;  // one answer each
  std::uint64_t question_id = 0;         // the login's own number (SshPassword, SshQuestion)
  // Where the answer is kept when the user asks for it to be remembered; none when it cannot be.
  std::optional<kivo::secrets::SecretAttributes> keep_as;
  friend bool operator==(const LoginQuestion&, const LoginQuestion&) = default;
};

// What the broker needs of the application to start transports.
struct LaunchContext {
  // Asked on the UI thread as a transport starts: the call its workers (and the keyring's
  // threads) make when they have something new. They keep a copy, never the application.
  std::function<std::function<void()>()> waker;
  device::DeviceRequests device_requests;  // the device-stream requests the framework takes
};

class LoginBroker {
 public:
  explicit LoginBroker(LaunchContext context) : context_(std::move(context)) {}

  // The surface that starts `profile`'s session: its transport, or a Connecting placeholder
  // while the keyring is asked for a password, or a fixed status saying why nothing started.
  std::unique_ptr<RemoteSurface> start(SessionId session, const doc::ConnectionProfile& profile);

  // What the session reports: its surface's status, except that a VNC attempt that ended at the
  // desktop's password goes on (Connecting) while the broker asks for one.
  SessionStatus status(SessionId session, const RemoteSurface& surface) const;

  // A session's surface to put in place of the current one (the broker restarted its transport
  // with a password).
  struct Replacement {
    SessionId session = 0;
    std::unique_ptr<RemoteSurface> surface;
  };
  // Takes the keyring's answers and the logins' questions, keeps a typed password once its
  // login succeeded (when the user asked to) and forgets it once a login failed. `profile_of`
  // finds a session's profile as it is saved now (none once it was deleted).
  std::vector<Replacement> poll(const std::map<SessionId, RemoteSurface*>& surfaces,
                                const std::function<const doc::ConnectionProfile*(SessionId)>& profile_of);

  // The question waiting for the user on behalf of `session`, if any.
  const LoginQuestion* question(SessionId session) const;
  // The user's answers (one per prompt) to the session's question. A replacement surface when
  // the answer restarts the transport (a VNC password). Refused, with the text to show, when the
  // login no longer waits for it.
  std::expected<std::unique_ptr<RemoteSurface>, std::string> answer(SessionId session, RemoteSurface& surface,
                                                                    std::vector<std::string> answers, bool remember,
                                                                    const doc::ConnectionProfile& profile);
  // The user declined to answer. Whether the session should end (nothing was sent anywhere
  // yet); otherwise its login goes on to fail as refused.
  bool decline(SessionId session, RemoteSurface& surface);
  // The session is gone: whatever the broker held for it goes too.
  void forget(SessionId session);

  // Whether the desktop has a keyring; unknown until it was first asked.
  std::optional<bool> secrets_available() const { return secrets_available_; }
  // Keyring work still under way (its answer wakes the loop).
  bool waiting() const;

 private:
  struct Lookup {
    kivo::Uuid profile;
    kivo::sync::OneshotReceiver<kivo::secrets::LookupResult> answer;
  };
  // A password the user typed, kept for the profile's next starts until its login succeeded
  // (then stored in the keyring when the user asked for that) or failed.
  struct Carried {
    kivo::secrets::SecretText secret;
    std::optional<kivo::secrets::SecretAttributes> keep_as;  // set when it is to be remembered
  };

  std::function<void()> wake() const;
  std::unique_ptr<RemoteSurface> launch_ssh(const doc::ConnectionProfile& profile, ssh::SuppliedSecrets supplied);
  std::unique_ptr<RemoteSurface> launch_vnc(const doc::ConnectionProfile& profile,
                                            std::optional<kivo::secrets::SecretText> password);
  std::unique_ptr<RemoteSurface> launch_with_password(const doc::ConnectionProfile& profile,
                                                      kivo::secrets::SecretText password);
  // No password is known: SSH lets the login ask for it, VNC asks now (its server already did).
  std::unique_ptr<RemoteSurface> launch_without_password(SessionId session, const doc::ConnectionProfile& profile,
                                                         bool can_keep);
  // Looks the profile's password up (a typed one first, then the keyring), or asks for it.
  std::unique_ptr<RemoteSurface> obtain_password(SessionId session, const doc::ConnectionProfile& profile);
  std::optional<Replacement> take_lookup(SessionId session, const doc::ConnectionProfile* profile,
                                         std::expected<kivo::secrets::LookupResult, kivo::sync::OneshotError> answer);
  void follow_login(SessionId session, RemoteSurface& surface, const doc::ConnectionProfile& profile);
  void settle_carried(const RemoteSurface& surface, const doc::ConnectionProfile& profile);
  rfb::VncPasswordProblem password_to_ask(SessionId session, const RemoteSurface& surface) const;
  LoginQuestion password_question(SessionId session, const doc::ConnectionProfile& profile, bool can_keep,
                                  std::string instruction) const;

  LaunchContext context_;
  // The profile each session was started for.
  std::map<SessionId, kivo::Uuid> profiles_;
  std::map<SessionId, Lookup> lookups_;
  std::map<SessionId, LoginQuestion> questions_;
  // The login question each session showed last, so a question is asked once.
  std::map<SessionId, std::uint64_t> shown_;
  std::map<kivo::Uuid, Carried> carried_;
  std::vector<kivo::sync::OneshotReceiver<kivo::secrets::StoreResult>> stores_;
  std::optional<bool> secrets_available_;
};

}  // namespace remote::session
