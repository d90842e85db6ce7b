/*
 * Drives logins for session surfaces: it starts each profile's transport, finds or asks for
 * passwords, and turns SSH login prompts and VNC password problems into LoginQuestions. State is
 * kept per session (profiles_, lookups_, questions_, shown_) and per profile (carried_ typed
 * passwords). It also holds pending keyring stores_ and a cached secrets_available_. Background
 * keyring answers take effect only in poll, which also returns surfaces to replace and settles
 * carried passwords. answer and decline resolve an open question, and forget drops a closed
 * session's entries.
 */
#include "session/login_broker.h"

#include <cstdlib>

#include "doc/availability.h"
#include "kivo/base/log.h"
#include "rfb/handshake.h"
#include "ssh/known_hosts.h"

namespace remote::session {
namespace {

constexpr std::string_view kLogTarget = "remote::login";
constexpr std::string_view kApplication = "io.kivo.remote";

// Falls back to $USER, then to "root" when that is unset or empty, so the keyring target and
// question title always name a user. The SSH request itself still gets profile.user as given.
std::string user_for(const doc::ConnectionProfile& profile) {
  if (!profile.user.empty()) return profile.user;
  const char* user = std::getenv("USER");
  return user != nullptr && *user != '\0' ? user : "root";
}

// An SSH password opens one user's login; a VNC password opens the desktop, whoever asks.
kivo::secrets::SecretAttributes password_attributes(const doc::ConnectionProfile& profile) {
  const bool vnc = profile.kind == doc::ConnectionKind::Vnc;
  return {.application = std::string(kApplication),
          .profile = profile.id.to_string(),
          .target = vnc ? kivo::secrets::vnc_target(profile.host, profile.port)
                        : kivo::secrets::ssh_target(user_for(profile), profile.host, profile.port),
          .kind = kivo::secrets::SecretKind::Password};
}

// Both helpers wrap fixed_surface. A failed start shows its error as Failed; waiting for a keyring
// answer or a typed password shows Connecting.
std::unique_ptr<RemoteSurface> start_failed(const doc::ConnectionProfile& profile, std::string text) {
  return fixed_surface(profile.kind, Failed{std::move(text)});
}

std::unique_ptr<RemoteSurface> awaiting_user(const doc::ConnectionProfile& profile) {
  return fixed_surface(profile.kind, Connecting{});
}

}  // namespace

std::unique_ptr<RemoteSurface> LoginBroker::start(SessionId session, const doc::ConnectionProfile& profile) {
  // Overwritten on each start of the session, so password_to_ask finds the profile the session
  // last started with.
  profiles_.insert_or_assign(session, profile.id);
  const auto availability = doc::availability(profile);
  if (availability != doc::TransportAvailability::Ready) {
    return fixed_surface(profile.kind, Unavailable{std::string(doc::availability_text(availability, profile.kind))});
  }
  switch (profile.kind) {
    case doc::ConnectionKind::Ssh:
      // A password nobody gave is looked for in the keyring first; otherwise the login asks.
      if (profile.auth == doc::ConnectionAuth::Password && !ssh::environment_has_password()) {
        return obtain_password(session, profile);
      }
      return launch_ssh(profile, {});
    case doc::ConnectionKind::Vnc:
      return launch_vnc(profile, std::nullopt);
    case doc::ConnectionKind::Kivo: {
      auto started = device::DeviceSession::start(profile.host, context_.device_requests, wake());
      if (!started) return start_failed(profile, std::move(started.error()));
      return device_surface(std::move(*started));
    }
    case doc::ConnectionKind::Rdp:
      // Never Ready: the availability check above refuses it.
      break;
  }
  // Reached only for Rdp, which the availability check refuses, or for a kind the switch does not
  // name.
  return start_failed(profile, "this transport cannot be opened");
}

// Empty when the context has no waker. Otherwise each call asks the context again, so every
// started session and background task gets its own waker.
std::function<void()> LoginBroker::wake() const { return context_.waker ? context_.waker() : std::function<void()>{}; }

SessionStatus LoginBroker::status(SessionId session, const RemoteSurface& surface) const {
  // The session reads as Connecting while a VNC password question is open. It does the same when
  // the surface has a password problem that poll will turn into a question, which hides the
  // failure card meanwhile.
  if (questions_.contains(session) && questions_.at(session).purpose == LoginQuestion::Purpose::VncPassword) {
    return Connecting{};
  }
  if (password_to_ask(session, surface) != rfb::VncPasswordProblem::Neither) return Connecting{};
  return surface.status();
}

std::unique_ptr<RemoteSurface> LoginBroker::launch_ssh(const doc::ConnectionProfile& profile,
                                                       ssh::SuppliedSecrets supplied) {
  // The server's key cannot be checked without a store path, so no connection is attempted.
  auto store = ssh::resolve_store_path();
  if (!store) return start_failed(profile, "SSH host-key trust is unavailable: " + store.error());
  const auto method =
      profile.auth == doc::ConnectionAuth::PublicKey ? ssh::SshAuthMethod::PublicKey : ssh::SshAuthMethod::Password;
  auto request = ssh::prepare_request(profile.host, profile.port, profile.user, method, *store, supplied);
  if (!request) return start_failed(profile, std::move(request.error()));
  // The window can answer what the login asks (a server's prompts, a key's passphrase).
  request->ask_user = true;
  auto started = ssh::start_session(std::move(*request), wake());
  if (!started) return start_failed(profile, std::move(started.error()));
  return ssh_surface(std::move(*started));
}

std::unique_ptr<RemoteSurface> LoginBroker::launch_vnc(const doc::ConnectionProfile& profile,
                                                       std::optional<kivo::secrets::SecretText> password) {
  // A password passed in, from the keyring or typed, takes precedence over
  // vnc_password_from_environment.
  rfb::VncConnectRequest request{.host = profile.host,
                                 .port = profile.port,
                                 .password = password ? std::move(password) : rfb::vnc_password_from_environment(),
                                 .ask_for_password = true};
  auto started = rfb::start_vnc_session(std::move(request), wake());
  if (!started) return start_failed(profile, std::move(started.error()));
  return vnc_surface(std::move(*started));
}

std::unique_ptr<RemoteSurface> LoginBroker::launch_with_password(const doc::ConnectionProfile& profile,
                                                                 kivo::secrets::SecretText password) {
  // VNC restarts the whole connection with the password. SSH passes it as a supplied secret with
  // asking still allowed.
  if (profile.kind == doc::ConnectionKind::Vnc) return launch_vnc(profile, std::move(password));
  return launch_ssh(profile, {.password = std::move(password), .ask_for_password = true});
}

std::unique_ptr<RemoteSurface> LoginBroker::launch_without_password(SessionId session,
                                                                    const doc::ConnectionProfile& profile,
                                                                    bool can_keep) {
  // VNC has no login to ask during, so the password question is raised before any connection. The
  // surface then waits as Connecting until answer launches it.
  if (profile.kind == doc::ConnectionKind::Vnc) {
    questions_[session] = password_question(session, profile, can_keep, {});
    return awaiting_user(profile);
  }
  // The login asks once the server's key is trusted, so nobody types a password for a host
  // they have not accepted yet.
  return launch_ssh(profile, {.ask_for_password = true});
}

std::unique_ptr<RemoteSurface> LoginBroker::obtain_password(SessionId session, const doc::ConnectionProfile& profile) {
  // A password the user typed earlier for this profile stays in carried_ until its login settles
  // and is reused first, so a restart after trusting a host key does not ask again.
  if (auto carried = carried_.find(profile.id); carried != carried_.end()) {
    return launch_with_password(profile, carried->second.secret.clone());
  }
  // secrets_available_ stays unset until the first keyring answer, so the keyring is tried unless
  // it is known to be missing. take_lookup continues from here once poll collects the answer.
  if (secrets_available_ != false) {
    // Also tells whether there is a keyring at all: an unavailable one answers at once.
    lookups_.insert_or_assign(
        session, Lookup{profile.id, kivo::secrets::lookup_in_background(password_attributes(profile), wake())});
    return awaiting_user(profile);
  }
  return launch_without_password(session, profile, false);
}

LoginQuestion LoginBroker::password_question(SessionId session, const doc::ConnectionProfile& profile, bool can_keep,
                                             std::string instruction) const {
  const bool vnc = profile.kind == doc::ConnectionKind::Vnc;
  LoginQuestion question{.session = session,
                         .purpose = vnc ? LoginQuestion::Purpose::VncPassword : LoginQuestion::Purpose::SshPassword,
                         .title = vnc ? "Password for the desktop at " + profile.host
                                      : "Password for " + user_for(profile) + "@" + profile.host,
                         .instruction = std::move(instruction),
                         .prompts = {{"Password", false}}};
  // keep_as is offered only when the keyring exists. answer carries it only if the user asks to
  // remember, and settle_carried stores it after the login connects.
  if (can_keep) question.keep_as = password_attributes(profile);
  return question;
}

rfb::VncPasswordProblem LoginBroker::password_to_ask(SessionId session, const RemoteSurface& surface) const {
  const auto problem = surface.password_problem();
  // A password from the environment is the user's fixed choice: its failure card stays. One the
  // user typed (carried) is asked for again.
  const auto profile = profiles_.find(session);
  const bool typed = profile != profiles_.end() && carried_.contains(profile->second);
  // Example: the environment holds a password and the desktop refuses it. With nothing typed for
  // this profile the result is Neither, so the Failed card stays and no question appears. Had the
  // user typed it, Refused is returned and poll asks again.
  if (problem == rfb::VncPasswordProblem::Refused && !typed && rfb::vnc_password_from_environment()) {
    return rfb::VncPasswordProblem::Neither;
  }
  return problem;
}

std::vector<LoginBroker::Replacement> LoginBroker::poll(
    const std::map<SessionId, RemoteSurface*>& surfaces,
    const std::function<const doc::ConnectionProfile*(SessionId)>& profile_of) {
  std::vector<Replacement> replaced;
  for (const auto& [session, surface] : surfaces) {
    const auto* profile = profile_of(session);
    if (profile == nullptr) continue;
    // A VNC attempt that ended for want of a password, or with a refused one, asks the user.
    if (const auto problem = password_to_ask(session, *surface); problem != rfb::VncPasswordProblem::Neither) {
      if (problem == rfb::VncPasswordProblem::Refused) {
        // The refused password is dropped so no later start reuses it, and the question says why.
        carried_.erase(profile->id);
        questions_[session] = password_question(session, *profile, secrets_available_.value_or(false),
                                                 "The desktop did not accept that password.");
        replaced.push_back({session, awaiting_user(*profile)});
      } else {
        // A missing password goes through the same keyring-then-ask path as a fresh start.
        replaced.push_back({session, obtain_password(session, *profile)});
      }
      continue;
    }
    // Only surfaces without a pending password problem have their login prompts followed and their
    // carried password settled.
    follow_login(session, *surface, *profile);
    settle_carried(*surface, *profile);
  }

  // The keyring's answers to password lookups.
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    // NothingYet means the lookup is still running; every value and any other error finish it.
    auto answer = it->second.answer.try_recv();
    if (!answer && answer.error() == kivo::sync::OneshotError::NothingYet) {
      ++it;
      continue;
    }
    const SessionId session = it->first;
    it = lookups_.erase(it);
    // For a session closed meanwhile the profile is null, so the answer still updates
    // secrets_available_ but nothing is launched.
    if (auto replacement = take_lookup(session, surfaces.contains(session) ? profile_of(session) : nullptr,
                                       std::move(answer))) {
      replaced.push_back(std::move(*replacement));
    }
  }

  // Finished stores are dropped, and a failed one is only logged; stores are started only after
  // their login connected.
  std::erase_if(stores_, [](auto& store) {
    auto answer = store.try_recv();
    if (!answer && answer.error() == kivo::sync::OneshotError::NothingYet) return false;
    if (answer && !*answer) kivo::log_warn(kLogTarget, "the password could not be kept: " + answer->error().text);
    return true;
  });
  return replaced;
}

std::optional<LoginBroker::Replacement> LoginBroker::take_lookup(
    SessionId session, const doc::ConnectionProfile* profile,
    std::expected<kivo::secrets::LookupResult, kivo::sync::OneshotError> answer) {
  std::optional<kivo::secrets::SecretText> found;
  // A lost channel and an Unavailable error both mean no keyring. Any other keyring error still
  // means one exists and is logged, and an answer without a secret counts as available.
  if (!answer) {
    secrets_available_ = false;
  } else if (!*answer) {
    secrets_available_ = answer->error().kind != kivo::secrets::SecretsError::Kind::Unavailable;
    if (*secrets_available_) kivo::log_warn(kLogTarget, "the keyring did not give a password: " + answer->error().text);
  } else {
    secrets_available_ = true;
    // Three layers: the channel's expected, the keyring's expected and the optional secret.
    if (**answer) found = std::move(***answer);
  }
  // The session was closed (or its profile deleted) while the keyring was asked.
  if (profile == nullptr) return std::nullopt;
  if (found) return Replacement{session, launch_with_password(*profile, std::move(*found))};
  // Nothing found: SSH launches and asks during login, and VNC raises its question now. Either
  // offers to keep the password only when the keyring exists.
  return Replacement{session, launch_without_password(session, *profile, *secrets_available_)};
}

void LoginBroker::follow_login(SessionId session, RemoteSurface& surface, const doc::ConnectionProfile& profile) {
  const auto login = surface.login_question();
  const auto shown = questions_.find(session);
  // Only SSH login questions follow the surface; a VNC password question is handled by poll and
  // answer.
  const bool asking_login = shown != questions_.end() && shown->second.purpose != LoginQuestion::Purpose::VncPassword;
  // A question the login took back (it ended, or went on without it) is not asked any more.
  if (asking_login && (!login || login->id != shown->second.question_id)) {
    questions_.erase(shown);
    return;
  }
  // shown_ keeps the last question id raised per session, so a question already declined or
  // answered is not raised again while the login still reports it.
  if (!login || asking_login || shown_[session] == login->id) return;
  shown_[session] = login->id;
  if (login->kind == ssh::AuthQuestionKind::Password) {
    // The password question, which may keep what the user types.
    LoginQuestion question =
        password_question(session, profile, secrets_available_.value_or(false), login->instruction);
    question.question_id = login->id;
    questions_[session] = std::move(question);
    return;
  }
  const bool passphrase = login->kind == ssh::AuthQuestionKind::KeyPassphrase;
  // Other kinds take the server's prompts as given, and a question without a name gets a generic
  // title.
  questions_[session] = {.session = session,
                         .purpose = LoginQuestion::Purpose::SshQuestion,
                         .title = passphrase ? "Passphrase for your SSH key"
                                             : (login->name.empty() ? "The server asks" : login->name),
                         .instruction = login->instruction,
                         .prompts = login->prompts,
                         .question_id = login->id};
}

void LoginBroker::settle_carried(const RemoteSurface& surface, const doc::ConnectionProfile& profile) {
  auto carried = carried_.find(profile.id);
  if (carried == carried_.end()) return;
  // Only SSH and VNC logins use passwords, so a carried entry for other kinds is left untouched.
  if (surface.kind() != doc::ConnectionKind::Ssh && surface.kind() != doc::ConnectionKind::Vnc) return;
  const SessionStatus status = surface.status();
  if (is_connected(status)) {
    if (carried->second.keep_as) {
      const std::string label = "Remote: " + carried->second.keep_as->target;
      // The secret moves into a background store that poll reaps, and the carried entry is erased
      // right after.
      stores_.push_back(kivo::secrets::store_in_background(*carried->second.keep_as, label,
                                                           std::move(carried->second.secret), wake()));
    }
    carried_.erase(carried);
    return;
  }
  // Forgotten once a login failed for any reason but a host key still to be trusted (trusting
  // it starts the session again, with the same password).
  const auto kind = failure_kind(status);
  // For instance, a Failed status of kind HostKeyUnknown keeps the password for the restart after
  // trust. An Ended session or any other failure drops it, and Connecting leaves it alone.
  if ((std::holds_alternative<Failed>(status) && kind != FailureKind::HostKeyUnknown) ||
      std::holds_alternative<Ended>(status)) {
    carried_.erase(carried);
  }
}

const LoginQuestion* LoginBroker::question(SessionId session) const {
  const auto it = questions_.find(session);
  return it == questions_.end() ? nullptr : &it->second;
}

std::expected<std::unique_ptr<RemoteSurface>, std::string> LoginBroker::answer(SessionId session,
                                                                              RemoteSurface& surface,
                                                                              std::vector<std::string> answers,
                                                                              bool remember,
                                                                              const doc::ConnectionProfile& profile) {
  // Every answer may be a secret, so all are wiped on each return path, including the early
  // refusal.
  const auto wipe_all = [&] {
    for (auto& answer : answers) kivo::secrets::wipe(answer);
  };
  const auto found = questions_.find(session);
  if (found == questions_.end() || answers.empty()) {
    wipe_all();
    return std::unexpected(std::string("the login no longer waits for that answer"));
  }
  // The question is moved out and erased before anything is acted on, so a failure below leaves no
  // question open.
  const LoginQuestion question = std::move(found->second);
  questions_.erase(found);
  const auto keep = remember ? question.keep_as : std::nullopt;
  // A null surface means the answer went to the running SSH login and nothing is replaced; only a
  // VNC password yields a new surface.
  std::expected<std::unique_ptr<RemoteSurface>, std::string> result{nullptr};
  if (question.purpose == LoginQuestion::Purpose::VncPassword) {
    // A typed VNC password is carried even when not kept. A refusal can then ask again, and a
    // restart can reuse it; only the first answer is used.
    carried_.insert_or_assign(profile.id, Carried{kivo::secrets::SecretText(answers.front()), keep});
    result = launch_with_password(profile, carried_.at(profile.id).secret.clone());
  } else {
    // Kept once it opened the session, if the user asked for that.
    if (keep) carried_.insert_or_assign(profile.id, Carried{kivo::secrets::SecretText(answers.front()), keep});
    // Sent under the question id recorded when the question was raised; if the login has moved on,
    // its error is returned.
    if (auto answered = surface.answer_login_question(question.question_id, answers); !answered) {
      result = std::unexpected(std::move(answered.error()));
    }
  }
  wipe_all();
  return result;
}

bool LoginBroker::decline(SessionId session, RemoteSurface& surface) {
  const auto found = questions_.find(session);
  if (found == questions_.end()) return false;
  const auto purpose = found->second.purpose;
  const auto id = found->second.question_id;
  questions_.erase(found);
  // The login then fails as refused, and its card says so.
  if (purpose == LoginQuestion::Purpose::SshQuestion) {
    (void)surface.answer_login_question(id, std::nullopt);
    return false;
  }
  // Nothing was sent anywhere yet: the user changed their mind about connecting.
  return true;
}

// carried_ and stores_ are keyed by profile or not at all, so they outlive the session. A lookup
// erased here is never read.
void LoginBroker::forget(SessionId session) {
  profiles_.erase(session);
  lookups_.erase(session);
  questions_.erase(session);
  shown_.erase(session);
}

// True while a keyring lookup or store is pending, so poll still has answers to collect.
bool LoginBroker::waiting() const { return !lookups_.empty() || !stores_.empty(); }

}  // namespace remote::session
