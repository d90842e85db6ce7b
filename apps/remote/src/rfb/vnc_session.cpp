/*
 * Implements the UI-side session handle and the mutex-guarded slot through which the worker hands
 * frames to the UI. start_vnc_session builds a bounded input channel and keeps its sender in the
 * handle. It moves the receiver into a detached worker thread, together with the shared status,
 * frame slot and password-problem cells. The UI takes snapshots and queues input without waiting
 * on the network.
 */
#include "rfb/vnc_session.h"

#include <utility>

#include "kivo/sync/thread.h"
#include "rfb/worker.h"

namespace remote::rfb {

void FrameSlot::publish(VncSnapshot snapshot) {
  // Wrapped in an optional so that one swap moves the new snapshot in and the displaced one out,
  // to be destroyed when the function ends.
  std::optional<VncSnapshot> previous(std::move(snapshot));
  {
    std::lock_guard lock(mutex_);
    size_.emplace(previous->framebuffer.width(), previous->framebuffer.height());
    std::swap(newest_, previous);
  }
  // A snapshot the UI never took is released here, outside the lock.
}

std::optional<VncSnapshot> FrameSlot::take_if_newer(std::optional<std::uint64_t> shown) {
  std::lock_guard lock(mutex_);
  // An empty shown matches no generation, so the first published snapshot is returned.
  if (!newest_ || newest_->framebuffer.generation() == shown) return std::nullopt;
  // Taken, not copied: once the UI lets go, the worker again holds the only reference and
  // draws the next update in place.
  return std::exchange(newest_, std::nullopt);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> FrameSlot::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

VncSession::VncSession()
    : status_(std::make_shared<kivo::sync::Slot<session::SessionStatus>>(session::Connecting{})),
      frames_(std::make_shared<FrameSlot>()),
      password_problem_(std::make_shared<std::atomic<VncPasswordProblem>>(VncPasswordProblem::Neither)) {}

std::optional<VncSnapshot> VncSession::take_snapshot() {
  auto snapshot = frames_->take_if_newer(shown_);
  // Remembering the generation means a republish of the same generation returns nothing.
  if (snapshot) shown_ = snapshot->framebuffer.generation();
  return snapshot;
}

std::expected<void, std::string> VncSession::send_input(VncInputEvent event) {
  auto sent = input_.try_send(event);
  if (sent) return {};
  if (sent.error() == kivo::sync::SendError::Full) {
    return std::unexpected(std::string("VNC input is busy; wait for the remote desktop to catch up"));
  }
  return std::unexpected(std::string("VNC session input channel is closed"));
}

std::expected<VncSession, std::string> start_vnc_session(VncConnectRequest request, VncWake wake) {
  VncSession session;
  // The handle keeps the sender, and the worker gets the receiver; once the handle is dropped, the
  // worker finds the senders gone.
  auto [input_tx, input_rx] = kivo::sync::channel<VncInputEvent>(kVncInputQueueCapacity);
  session.input_ = std::move(input_tx);
  detail::WorkerLinks links{session.status_, session.frames_, session.password_problem_, std::move(input_rx),
                           std::move(wake)};
  auto spawned = kivo::sync::spawn_detached(
      "remote-vnc", [request = std::move(request), links = std::move(links)]() mutable {
        detail::run_worker(std::move(request), std::move(links));
      });
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return session;
}

}  // namespace remote::rfb
