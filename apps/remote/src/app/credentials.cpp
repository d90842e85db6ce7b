// Passwords, passphrases and a server's own questions, asked in a sheet over the session
// screen; a password found in (or kept in) the desktop's keyring when the user asked for that.

#include <algorithm>

#include "app/remote_app.h"
#include "kivo/base/log.h"
#include "rfb/handshake.h"
#include "ssh/known_hosts.h"

namespace remote::app {
namespace {

constexpr std::string_view kTarget = "remote::credentials";
constexpr std::string_view kApplication = "io.kivo.remote";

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

// The sheet that asks for a profile's password; with `can_keep` it offers to remember it.
CredentialSheet password_sheet(const doc::ConnectionProfile& profile, std::uint64_t identity, bool can_keep,
                               std::string instruction = {}) {
  const bool vnc = profile.kind == doc::ConnectionKind::Vnc;
  CredentialSheet sheet{.profile = profile.id,
                        .session_identity = identity,
                        .purpose = vnc ? CredentialSheet::Purpose::VncPassword : CredentialSheet::Purpose::SshPassword,
                        .title = vnc ? "Password for the desktop at " + profile.host
                                     : "Password for " + user_for(profile) + "@" + profile.host,
                        .instruction = std::move(instruction),
                        .prompts = {{"Password", false}}};
  if (can_keep) sheet.keep_as = password_attributes(profile);
  return sheet;
}

}  // namespace

void RemoteApp::launch_ssh(const doc::ConnectionProfile& profile, ssh::SuppliedSecrets supplied) {
  auto store = ssh::resolve_store_path();
  if (!store) {
    live_ = session::StartFailed{"SSH host-key trust is unavailable: " + store.error()};
    return;
  }
  const auto method =
      profile.auth == doc::ConnectionAuth::PublicKey ? ssh::SshAuthMethod::PublicKey : ssh::SshAuthMethod::Password;
  auto request = ssh::prepare_request(profile.host, profile.port, profile.user, method, *store, supplied);
  if (!request) {
    live_ = session::StartFailed{request.error()};
    return;
  }
  // The window can answer what the login asks (a server's prompts, a key's passphrase).
  request->ask_user = true;
  auto started = ssh::start_session(std::move(*request), waker());
  if (!started) {
    live_ = session::StartFailed{started.error()};
    return;
  }
  live_ = session::SshTerminal{std::move(*started)};
  shown_question_ = 0;
}

void RemoteApp::launch_vnc(const doc::ConnectionProfile& profile, std::optional<kivo::secrets::SecretText> password) {
  rfb::VncConnectRequest request{.host = profile.host,
                                 .port = profile.port,
                                 .password = password ? std::move(password) : rfb::vnc_password_from_environment(),
                                 .ask_for_password = true};
  auto started = rfb::start_vnc_session(std::move(request), waker());
  if (!started) {
    live_ = session::StartFailed{started.error()};
    return;
  }
  live_ = session::VncDesktop{std::move(*started)};
}

void RemoteApp::launch_with_password(const doc::ConnectionProfile& profile, kivo::secrets::SecretText password) {
  if (profile.kind == doc::ConnectionKind::Vnc) {
    launch_vnc(profile, std::move(password));
  } else {
    launch_ssh(profile, {.password = std::move(password), .ask_for_password = true});
  }
}

void RemoteApp::launch_without_password(const doc::ConnectionProfile& profile, bool can_keep) {
  if (profile.kind == doc::ConnectionKind::Vnc) {
    open_credential_sheet(password_sheet(profile, session_identity_, can_keep));
  } else {
    // The login asks once the server's key is trusted, so nobody types a password for a host
    // they have not accepted yet.
    launch_ssh(profile, {.ask_for_password = true});
  }
}

void RemoteApp::obtain_password(const doc::ConnectionProfile& profile) {
  if (carried_password_ && carried_password_->profile == profile.id) {
    launch_with_password(profile, carried_password_->secret.clone());
    return;
  }
  carried_password_.reset();
  if (secrets_available_ != false) {
    // Also tells whether there is a keyring at all: an unavailable one answers at once.
    secret_lookup_ = SecretLookup{session_identity_, profile.id,
                                  kivo::secrets::lookup_in_background(password_attributes(profile), waker())};
    return;
  }
  launch_without_password(profile, false);
}

void RemoteApp::open_credential_sheet(CredentialSheet sheet) {
  blur_field();
  credential_inputs_.clear();
  for (const auto& prompt : sheet.prompts) {
    auto input = kivo::ui::widget::text_input::TextInput::local();
    input.set_masked(!prompt.echo);
    credential_inputs_.push_back(std::move(input));
  }
  credential_focus_ = 0;
  if (!credential_inputs_.empty()) credential_inputs_[0].set_focused(true);
  credential_sheet_ = std::move(sheet);
  needs_repaint_ = true;
}

void RemoteApp::close_credential_sheet() {
  for (auto& input : credential_inputs_) input.clear_securely();
  credential_inputs_.clear();
  credential_sheet_.reset();
  needs_repaint_ = true;
}

void RemoteApp::apply(const msg::FocusCredential& m) {
  if (m.index >= credential_inputs_.size()) return;
  credential_inputs_[credential_focus_].set_focused(false);
  credential_focus_ = m.index;
  credential_inputs_[credential_focus_].set_focused(true);
}

void RemoteApp::apply(const msg::ToggleRemember&) {
  if (credential_sheet_ && credential_sheet_->keep_as) credential_sheet_->remember = !credential_sheet_->remember;
}

void RemoteApp::apply(const msg::CancelCredentials&) {
  if (!credential_sheet_) return;
  const auto sheet = std::move(*credential_sheet_);
  close_credential_sheet();
  if (sheet.session_identity != session_identity_) return;
  if (sheet.purpose == CredentialSheet::Purpose::SshQuestion) {
    // The login then fails as refused, and its card says so.
    if (auto* ssh = live_ ? std::get_if<session::SshTerminal>(&*live_) : nullptr) {
      [[maybe_unused]] auto answered = ssh::answer_auth_question(ssh->session, sheet.question_id, std::nullopt);
    }
    return;
  }
  // Nothing was sent anywhere yet: the user changed their mind about connecting.
  end_session();
}

void RemoteApp::apply(const msg::SubmitCredentials&) {
  if (!credential_sheet_) return;
  auto sheet = std::move(*credential_sheet_);
  std::vector<std::string> answers;
  for (const auto& input : credential_inputs_) answers.push_back(input.text());
  close_credential_sheet();
  const auto wipe_all = [&] {
    for (auto& answer : answers) kivo::secrets::wipe(answer);
  };
  if (sheet.session_identity != session_identity_ || !live_) {
    wipe_all();
    return;
  }
  switch (sheet.purpose) {
    case CredentialSheet::Purpose::VncPassword: {
      const auto* profile = find_profile(sheet.profile);
      if (profile == nullptr || !std::holds_alternative<session::AwaitingCredentials>(*live_)) break;
      carried_password_ = CarriedPassword{profile->id, kivo::secrets::SecretText(answers.front()),
                                          sheet.remember ? sheet.keep_as : std::nullopt};
      launch_with_password(*profile, carried_password_->secret.clone());
      break;
    }
    case CredentialSheet::Purpose::SshPassword:
    case CredentialSheet::Purpose::SshQuestion: {
      auto* ssh = std::get_if<session::SshTerminal>(&*live_);
      if (ssh == nullptr) break;
      // Kept once it opened the session, if the user asked for that.
      if (sheet.keep_as && sheet.remember) {
        carried_password_ = CarriedPassword{sheet.profile, kivo::secrets::SecretText(answers.front()), sheet.keep_as};
      }
      if (auto answered = ssh::answer_auth_question(ssh->session, sheet.question_id, answers); !answered) {
        notice_ = answered.error();
      }
      break;
    }
  }
  wipe_all();
}

void RemoteApp::take_secret_lookup(std::expected<kivo::secrets::LookupResult, kivo::sync::OneshotError> answer) {
  const SecretLookup lookup = std::move(*secret_lookup_);
  secret_lookup_.reset();
  const auto* profile = find_profile(lookup.profile);
  const bool current = profile != nullptr && lookup.session_identity == session_identity_ && live_ &&
                       std::holds_alternative<session::AwaitingCredentials>(*live_);
  if (!current) return;
  std::optional<kivo::secrets::SecretText> found;
  if (!answer) {
    secrets_available_ = false;
  } else if (!*answer) {
    secrets_available_ = answer->error().kind != kivo::secrets::SecretsError::Kind::Unavailable;
    if (*secrets_available_) kivo::log_warn(kTarget, "the keyring did not give a password: " + answer->error().text);
  } else {
    secrets_available_ = true;
    if (**answer) found = std::move(***answer);
  }
  if (found) {
    launch_with_password(*profile, std::move(*found));
  } else {
    launch_without_password(*profile, *secrets_available_);
  }
  needs_repaint_ = true;
}

rfb::VncPasswordProblem RemoteApp::vnc_password_to_ask() const {
  const auto* vnc = live_ ? std::get_if<session::VncDesktop>(&*live_) : nullptr;
  if (vnc == nullptr || !session_target_ || find_profile(*session_target_) == nullptr) {
    return rfb::VncPasswordProblem::Neither;
  }
  const auto problem = vnc->session.password_problem();
  // A password from the environment is the user's fixed choice: its failure card stays.
  if (problem == rfb::VncPasswordProblem::Refused && !carried_password_ && rfb::vnc_password_from_environment()) {
    return rfb::VncPasswordProblem::Neither;
  }
  return problem;
}

void RemoteApp::poll_vnc_password() {
  const auto problem = vnc_password_to_ask();
  if (problem == rfb::VncPasswordProblem::Neither) return;
  const auto* profile = find_profile(*session_target_);
  if (problem == rfb::VncPasswordProblem::Refused) {
    carried_password_.reset();
    live_ = session::AwaitingCredentials{};
    open_credential_sheet(password_sheet(*profile, session_identity_, secrets_available_.value_or(false),
                                         "The desktop did not accept that password."));
    return;
  }
  live_ = session::AwaitingCredentials{};
  obtain_password(*profile);
}

void RemoteApp::poll_credentials() {
  poll_vnc_password();

  // The keyring's answer to a password lookup.
  if (secret_lookup_) {
    auto answer = secret_lookup_->answer.try_recv();
    if (answer || answer.error() != kivo::sync::OneshotError::NothingYet) take_secret_lookup(std::move(answer));
  }

  auto* ssh = live_ ? std::get_if<session::SshTerminal>(&*live_) : nullptr;
  // What the running login asks: shown once; taken back when the login no longer waits for it.
  if (ssh != nullptr) {
    const auto question = ssh->session.auth_question();
    const bool showing = credential_sheet_ && (credential_sheet_->purpose == CredentialSheet::Purpose::SshQuestion ||
                                               credential_sheet_->purpose == CredentialSheet::Purpose::SshPassword);
    const auto* profile = session_target_ ? find_profile(*session_target_) : nullptr;
    if (question && question->id != shown_question_ && !sheet_open() && question->kind == ssh::AuthQuestionKind::Password &&
        profile != nullptr) {
      shown_question_ = question->id;
      // The password sheet, which may keep what the user types.
      CredentialSheet sheet =
          password_sheet(*profile, session_identity_, secrets_available_.value_or(false), question->instruction);
      sheet.question_id = question->id;
      open_credential_sheet(std::move(sheet));
    } else if (question && question->id != shown_question_ && !sheet_open()) {
      shown_question_ = question->id;
      const bool passphrase = question->kind == ssh::AuthQuestionKind::KeyPassphrase;
      open_credential_sheet({.profile = session_target_.value_or(Uuid{}),
                             .session_identity = session_identity_,
                             .purpose = CredentialSheet::Purpose::SshQuestion,
                             .title = passphrase ? "Passphrase for your SSH key"
                                                 : (question->name.empty() ? "The server asks" : question->name),
                             .instruction = question->instruction,
                             .prompts = question->prompts,
                             .question_id = question->id});
    } else if (showing && (!question || question->id != credential_sheet_->question_id)) {
      close_credential_sheet();
    }
  }

  // A typed password is kept (if asked) once it opened the session, and forgotten once a login
  // failed for any reason but a host key still to be trusted.
  if (carried_password_ && session_target_ == carried_password_->profile && live_ &&
      (std::holds_alternative<session::SshTerminal>(*live_) || std::holds_alternative<session::VncDesktop>(*live_))) {
    const auto status = current_status();
    if (std::holds_alternative<session::Connected>(*status)) {
      if (carried_password_->keep_as) {
        const std::string label = "Remote: " + carried_password_->keep_as->target;
        secret_stores_.push_back(kivo::secrets::store_in_background(*carried_password_->keep_as, label,
                                                                     std::move(carried_password_->secret), waker()));
      }
      carried_password_.reset();
    } else if ((std::holds_alternative<session::Failed>(*status) && !host_key_observation(carried_password_->profile)) ||
               std::holds_alternative<session::Ended>(*status)) {
      carried_password_.reset();
    }
  }
  std::erase_if(secret_stores_, [](auto& store) {
    auto answer = store.try_recv();
    if (!answer && answer.error() == kivo::sync::OneshotError::NothingYet) return false;
    if (answer && !*answer) kivo::log_warn(kTarget, "the password could not be kept: " + answer->error().text);
    return true;
  });
}

}  // namespace remote::app
