#pragma once
// The "remote-ssh" worker: owns one SSH connection from connect to disconnect.

#include <functional>
#include <memory>
#include <optional>

#include "kivo/sync/channel.h"
#include "kivo/sync/slot.h"
#include "session/session_status.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_session.h"

namespace remote::ssh::detail {

// What the worker shares with the session handle.
struct WorkerLinks {
  std::shared_ptr<kivo::sync::Slot<session::SessionStatus>> status;
  std::shared_ptr<kivo::sync::Slot<std::optional<HostKeyCheck>>> observation;
  kivo::sync::Sender<OutputChunk> output;
  kivo::sync::Receiver<SshInput> input;
  // Questions to the user during authentication, and their replies.
  std::shared_ptr<kivo::sync::Slot<std::optional<AuthQuestion>>> question;
  kivo::sync::Receiver<AuthReply> replies;
  // Tells the UI thread that output, the status, the observation or the question changed
  // (may be empty).
  std::function<void()> wake;
};

// Runs the whole session on the calling thread and returns when it is over.
void run_worker(SshConnectRequest request, WorkerLinks links);

}  // namespace remote::ssh::detail
