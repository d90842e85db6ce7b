// The credentials sheet: the question the shown session's login waits on (the login broker
// asks; see session/login_broker.h), with a field for each answer.

#include "app/remote_app.h"

namespace remote::app {

// Rebuilds the fields only when the broker's question differs from the one already held; an
// unchanged question returns early, so typed text, focus and the remember choice survive repeated
// calls.
void RemoteApp::sync_credential_sheet() {
  const auto shown = shown_session();
  const session::LoginQuestion* asked = shown ? sessions_.broker().question(*shown) : nullptr;
  if (asked != nullptr && credential_sheet_ == *asked) return;
  // Old answers are wiped before the fields are dropped, whether the question changed or went
  // away.
  for (auto& input : credential_inputs_) input.clear_securely();
  credential_inputs_.clear();
  credential_focus_ = 0;
  remember_credentials_ = false;
  needs_repaint_ = true;
  if (asked == nullptr) {
    credential_sheet_.reset();
    return;
  }
  blur_field();
  for (const auto& prompt : asked->prompts) {
    auto input = kivo::ui::widget::text_input::TextInput::local();
    // A prompt that must not echo gets a masked field.
    input.set_masked(!prompt.echo);
    credential_inputs_.push_back(std::move(input));
  }
  if (!credential_inputs_.empty()) credential_inputs_[0].set_focused(true);
  credential_sheet_ = *asked;
}

// Out-of-range indices are ignored; otherwise focus moves from the old field to the chosen one.
void RemoteApp::apply(const msg::FocusCredential& m) {
  if (m.index >= credential_inputs_.size()) return;
  credential_inputs_[credential_focus_].set_focused(false);
  credential_focus_ = m.index;
  credential_inputs_[credential_focus_].set_focused(true);
}

void RemoteApp::apply(const msg::ToggleRemember&) {
  // Remembering can only be toggled when the question carries a place to keep the answer.
  if (credential_sheet_ && credential_sheet_->keep_as) remember_credentials_ = !remember_credentials_;
}

void RemoteApp::apply(const msg::CancelCredentials&) {
  if (!credential_sheet_) return;
  const SessionId session = credential_sheet_->session;
  const bool end = sessions_.decline_login(session);
  // The sheet is resynced before closing, so it no longer holds a question the broker has dropped.
  sync_credential_sheet();
  // Nothing was sent anywhere yet: the user changed their mind about connecting.
  if (end) close_session(session);
}

void RemoteApp::apply(const msg::SubmitCredentials&) {
  if (!credential_sheet_) return;
  const SessionId session = credential_sheet_->session;
  std::vector<std::string> answers;
  for (const auto& input : credential_inputs_) answers.push_back(input.text());
  const auto* profile = profile_of(session);
  // Without a profile the collected answers are wiped, nothing is sent and the sheet stays.
  if (profile == nullptr) {
    for (auto& answer : answers) kivo::secrets::wipe(answer);
    return;
  }
  if (auto answered = sessions_.answer_login(session, std::move(answers), remember_credentials_, *profile); !answered) {
    // A refused answer becomes a notice; the sheet is resynced either way, which clears it once
    // the broker stops asking.
    notice_ = answered.error();
  }
  sync_credential_sheet();
}

}  // namespace remote::app
