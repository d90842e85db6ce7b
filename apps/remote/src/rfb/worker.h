#pragma once
// The "remote-vnc" worker: owns one RFB connection from connect to close.

#include <atomic>
#include <memory>

#include "kivo/sync/channel.h"
#include "kivo/sync/slot.h"
#include "rfb/vnc_session.h"
#include "session/session_status.h"

namespace remote::rfb::detail {

// What the worker shares with the session handle.
struct WorkerLinks {
  std::shared_ptr<kivo::sync::Slot<session::SessionStatus>> status;
  std::shared_ptr<FrameSlot> frames;
  std::shared_ptr<std::atomic<VncPasswordProblem>> password_problem;
  kivo::sync::Receiver<VncInputEvent> input;
  VncWake wake;
};

// Runs the whole session on the calling thread and returns when it is over.
void run_worker(VncConnectRequest request, WorkerLinks links);

}  // namespace remote::rfb::detail
