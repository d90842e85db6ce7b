#pragma once
// A live VNC session: the handle the UI thread owns and the "remote-vnc" worker thread
// that owns the connection. The UI side never blocks: it queues input without waiting,
// reads the status and takes the newest framebuffer snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo/secrets/secret_text.h"
#include "kivo/sync/channel.h"
#include "kivo/sync/slot.h"
#include "rfb/framebuffer.h"
#include "rfb/input.h"
#include "session/session_status.h"

namespace remote::rfb {

inline constexpr std::size_t kVncInputQueueCapacity = 256;

struct VncConnectRequest {
  std::string host;
  std::uint16_t port = 5900;
  std::optional<kivo::secrets::SecretText> password;  // REMOTE_VNC_PASSWORD, or what the user typed or kept
  // Without a password, a server that wants one ends the attempt with password_problem()
  // Needed instead of hearing the empty password.
  bool ask_for_password = false;
};

// Why an attempt ended at VNC Authentication; Neither for every other end (or none yet).
enum class VncPasswordProblem { Neither, Needed, Refused };

// Called by the worker, from its own thread, after it published a new snapshot or status.
// Must be thread-safe and must not block; may be empty.
using VncWake = std::function<void()>;

// A published framebuffer and what the session had received when it was applied.
struct VncSnapshot {
  RfbFramebuffer framebuffer;
  std::uint64_t bytes_received = 0;
  std::chrono::steady_clock::time_point applied_at;
};

// The framebuffer slot: the newest snapshot until the UI takes it, and the size and
// generation of the last one published (which stay after the snapshot is taken).
class FrameSlot {
 public:
  void publish(VncSnapshot snapshot);
  // The snapshot, when its generation differs from `shown`; the slot lets go of it.
  std::optional<VncSnapshot> take_if_newer(std::optional<std::uint64_t> shown);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size() const;

 private:
  mutable std::mutex mutex_;
  std::optional<VncSnapshot> newest_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size_;
};

class VncSession {
 public:
  VncSession(VncSession&&) noexcept = default;
  VncSession& operator=(VncSession&&) noexcept = default;

  session::SessionStatus status() const { return status_->load(); }

  // The newest framebuffer, when its generation is not the last one taken. Let go of it
  // soon: while the UI holds the pixels, the worker's next update has to copy them.
  std::optional<VncSnapshot> take_snapshot();
  // The generation last returned by take_snapshot.
  std::optional<std::uint64_t> last_generation_shown() const { return shown_; }
  // Width and height of the framebuffer, once the worker published one.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> framebuffer_size() const { return frames_->size(); }
  // Set before the status turns Failed, so a Failed status read after it is the whole answer.
  VncPasswordProblem password_problem() const { return password_problem_->load(); }

  // Queues one event without waiting. Refused, with the text to show, when the queue is full
  // or the worker is gone; a refused event is dropped.
  [[nodiscard]] std::expected<void, std::string> send_input(VncInputEvent event);

 private:
  friend std::expected<VncSession, std::string> start_vnc_session(VncConnectRequest request, VncWake wake);
  VncSession();

  std::shared_ptr<kivo::sync::Slot<session::SessionStatus>> status_;
  std::shared_ptr<FrameSlot> frames_;
  std::shared_ptr<std::atomic<VncPasswordProblem>> password_problem_;
  kivo::sync::Sender<VncInputEvent> input_;
  std::optional<std::uint64_t> shown_;
};

// Starts the "remote-vnc" worker. Fails only when the thread cannot be created (the
// system's text); connection failures show up in status(). Dropping the handle ends the
// session: the worker closes the connection and leaves the status as it was.
[[nodiscard]] std::expected<VncSession, std::string> start_vnc_session(VncConnectRequest request, VncWake wake = {});

}  // namespace remote::rfb
