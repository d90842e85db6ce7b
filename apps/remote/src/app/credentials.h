#pragma once
// What a login needs from the user, asked in a sheet over the session: a password, an
// encrypted key's passphrase, or the server's own keyboard-interactive questions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo/base/uuid.h"
#include "kivo/secrets/secret_service.h"
#include "ssh/ssh_session.h"

namespace remote::app {

struct CredentialSheet {
  enum class Purpose {
    SshPassword,  // the running login wants the account's password
    SshQuestion,  // the running login's other questions (its prompts, or a key's passphrase)
    VncPassword,  // the desktop asked for VNC Authentication
  };
  kivo::Uuid profile;
  // The start the sheet belongs to; a later start or an end drops it.
  std::uint64_t session_identity = 0;
  Purpose purpose = Purpose::SshPassword;
  std::string title;
  std::string instruction;
  std::vector<ssh::AuthPrompt> prompts;  // one field each
  std::uint64_t question_id = 0;         // SshPassword, SshQuestion
  // Where the answer is kept when the user asks for it to be remembered; none when it cannot be.
  std::optional<kivo::secrets::SecretAttributes> keep_as;
  bool remember = false;
};

// A password the user typed, kept for the profile's next starts until its login succeeded
// (trusting a new host key starts a VNC session again) or failed; then stored in the keyring
// when the user asked for that, and wiped.
struct CarriedPassword {
  kivo::Uuid profile;
  kivo::secrets::SecretText secret;
  std::optional<kivo::secrets::SecretAttributes> keep_as;  // set when it is to be remembered
};

}  // namespace remote::app
