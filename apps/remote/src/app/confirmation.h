#pragma once
// What a confirmation sheet asks about, and the snapshot of the profile it was opened
// for: confirming re-checks the snapshot so nothing changed meanwhile is acted on unseen.

#include <optional>
#include <string>
#include <variant>

#include "doc/profile.h"
#include "session/session_id.h"
#include "ssh/known_hosts.h"
#include "ssh/known_hosts_file.h"

namespace remote::app {

// Kind label, host, port, user and authentication label joined with "|". Name, group,
// favourite, presence and last use are not part of it.
std::string target_snapshot(const doc::ConnectionProfile& profile);

struct ConfirmConnect {
  kivo::Uuid id;
  std::string snapshot;
  // The session to start again (a retry); none opens a new one.
  std::optional<session::SessionId> restart;
  // A new one opens beside the shown session (another of its profile), else at the end.
  bool beside = false;
};
struct ConfirmDelete {
  kivo::Uuid id;
  std::string snapshot;
};
struct ConfirmTrustHostKey {
  kivo::Uuid id;
  std::string snapshot;
  session::SessionId session = 0;  // the session that observed the key
  ssh::HostKeyIdentity identity;
  // What the user's own OpenSSH known_hosts says of this key (shown, never used to decide).
  ssh::OpenSshKnownHostsAnswer openssh;
};
struct ConfirmForgetHostKey {
  kivo::Uuid id;
  std::string snapshot;
  session::SessionId session = 0;  // the session that met the changed key
  // The pinned key that would be removed, when the session saw it (shown, not checked).
  std::optional<ssh::HostKeyIdentity> pinned;
};

// Closing a connected session ends what runs in it.
struct ConfirmClose {
  kivo::Uuid id;
  std::string snapshot;
  session::SessionId session = 0;
};
using PendingConfirmation =
    std::variant<ConfirmConnect, ConfirmDelete, ConfirmTrustHostKey, ConfirmForgetHostKey, ConfirmClose>;

const kivo::Uuid& confirmation_profile(const PendingConfirmation& confirmation);

// The sheet's texts; `name` is the profile's name, or "this saved connection" when it is gone.
struct SheetText {
  std::string title;
  // The body, as one text; drawn as `lead`, then `key` on a line of its own in the monospace
  // face, then `rest` (either part may be empty).
  std::string body;
  std::string lead;
  std::string key;
  std::string rest;
  // A line under the body about what the user's OpenSSH files say; `alarm` draws it as a warning.
  std::string note;
  bool alarm = false;
  std::string description;  // for the access tree
  std::string confirm_label;
};
SheetText sheet_text(const PendingConfirmation& confirmation, const std::string& name);

}  // namespace remote::app
