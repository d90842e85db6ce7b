#pragma once
// A live view of a workspace surface another device shares: the stream's requests and events on
// the UI thread, and the "remote-kivo-dec" thread that decodes its H.264 frames.
//
// Hand-over between the two threads. The UI thread copies each frame's bytes into the mailbox
// and wakes the decode thread through a channel of capacity 1. The mailbox keeps every access
// unit not yet decoded, in order, because each frame refers to earlier ones: the decode thread
// decodes all it finds, converts only the last picture to RGBA and leaves it in the decoded slot,
// replacing one the screen has not taken; then it wakes the UI loop. Only past the mailbox's
// bound are frames dropped, up to the next key frame, which the session then asks the target for.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_requests.h"
#include "device/input_mapping.h"
#include "kivo/callstream/h264_decoder.h"
#include "kivo/p2p/device_stream.h"
#include "kivo/sync/channel.h"
#include "kivo/sync/slot.h"
#include "session/session_status.h"

namespace remote::device {

inline constexpr std::string_view kInvalidEndpointText = "Kivo host must be an exact certified device endpoint id";
inline constexpr std::string_view kDecoderStartText = "could not start Kivo frame decoder: ";
inline constexpr std::string_view kDecoderUnavailableText = "Kivo frame decoder is unavailable";
inline constexpr std::string_view kDecoderStoppedText = "Kivo frame decoder stopped";
// Linux keeps 15 bytes of a thread's name.
inline constexpr std::string_view kDecodeThreadName = "remote-kivo-dec";

// Access units the mailbox holds before it drops frames up to the next key frame.
inline constexpr std::size_t kMailboxUnits = 64;
inline constexpr std::size_t kMailboxBytes = 32u << 20;

using DecodedFrame = kivo::callstream::DecodedFrame;
using Spawner = std::function<std::expected<void, std::string>(std::string name, std::move_only_function<void()> body)>;

struct DeviceSessionOptions {
  // Slice threads of the decoder (0: one per core).
  int decoder_threads = 0;
  // Starts the decode thread; by default a detached, named thread.
  Spawner spawn;
  std::size_t mailbox_units = kMailboxUnits;
  std::size_t mailbox_bytes = kMailboxBytes;
};

// The status text for a stream the framework ended.
std::string end_text(const kivo::p2p::device_event::Ended& ended);

class DeviceSession {
 public:
  // Parses `host` exactly as stored as an endpoint id, takes a stream number, queues the open
  // request and starts the decode thread, which wakes the UI through `waker` whenever it left a
  // new picture. Fails with the text to show; when the thread could not be started, the stream
  // that was just opened is closed again.
  [[nodiscard]] static std::expected<DeviceSession, std::string> start(std::string_view host, DeviceRequests requests,
                                                                     std::function<void()> waker,
                                                                     DeviceSessionOptions options = {});
  DeviceSession(DeviceSession&&) noexcept;
  DeviceSession& operator=(DeviceSession&&) noexcept;
  // Closes the stream (unless disconnect already did) and lets the decode thread end.
  ~DeviceSession();

  // Handles an event; false when it belongs to another stream and was ignored. The caller asks
  // for a repaint when it was handled.
  bool deliver(const kivo::p2p::DeviceStreamEvent& event);

  // The newest decoded picture, if the decode thread left one since the last call; its size
  // becomes the surface size.
  std::optional<DecodedFrame> take_decoded_frame();
  // Hands a picture the screen no longer needs back to the decode thread, which converts a later
  // picture into its buffer instead of allocating another one of the same size.
  void recycle_frame(DecodedFrame frame);

  // Queues input for the device while the status is Connected; whether it was queued.
  bool send_input(const kivo::p2p::DeviceInputEvent& event);
  // A pointer move at a window position, sent when it maps into the picture.
  bool send_pointer_move(kivo::ui::Point position, std::optional<kivo::ui::Rect> picture);
  // A button press or release at the last pointer position. Whether the event was taken: the
  // session is connected and the position maps into the picture (other buttons send nothing).
  bool send_pointer_button(kivo::ui::PointerButton button, bool pressed, kivo::ui::Point position,
                           std::optional<kivo::ui::Rect> picture);
  // The release of a button pressed on the picture, wherever the pointer is now.
  bool release_button(kivo::ui::PointerButton button);
  // A key event; whether the session took it (see route_key). Only while connected.
  bool send_key(const kivo::ui::KeyEvent& key, bool fullscreen);

  // Queues the close request. The session is dropped afterwards; calling it twice closes once.
  void disconnect();

  const session::SessionStatus& status() const { return status_; }
  bool connected() const { return std::holds_alternative<session::Connected>(status_); }
  std::uint64_t stream_number() const { return stream_; }
  std::optional<SurfaceSize> surface_size() const { return surface_; }
  bool decoder_running() const;
  // The flag itself, which outlives the session: tests watch the thread end through it.
  std::shared_ptr<const std::atomic<bool>> decoder_running_flag() const;

  // What the UI thread shares with the decode thread, and the wake-up between them.
  struct Shared;
  struct Wake {};

 private:
  DeviceSession(DeviceRequests requests, std::uint64_t stream, std::shared_ptr<Shared> shared,
                kivo::sync::Sender<Wake> wake, DeviceSessionOptions options);
  void on_frame(const std::vector<std::uint8_t>& bytes);
  void fail(std::string text, session::FailureKind kind = session::FailureKind::Other);

  DeviceRequests requests_;
  std::uint64_t stream_ = 0;
  std::shared_ptr<Shared> shared_;
  kivo::sync::Sender<Wake> wake_;
  std::size_t mailbox_units_ = kMailboxUnits;
  std::size_t mailbox_bytes_ = kMailboxBytes;
  session::SessionStatus status_ = session::Connecting{};
  std::optional<SurfaceSize> surface_;
  // Frames are dropped until a key frame: the mailbox overflowed.
  bool skipping_to_key_frame_ = false;
  bool closed_ = false;
};

}  // namespace remote::device
