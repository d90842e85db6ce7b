/*
 * Runs one device stream: start queues the Open request and spawns a decode thread, deliver feeds
 * the stream's events into the status and the mailbox, and the input methods queue requests
 * through the shared DeviceRequests handle. The UI thread and the decode thread meet only in
 * Shared: the mailbox under its mutex, the two frame slots and the running flag. Each queued frame
 * costs one wake on a channel of capacity 1, and the decode thread drains the whole mailbox per
 * wake. Dropping or overwriting a session queues Close and marks Shared closed, and destroying the
 * last sender ends the thread.
 */
#include "device/device_session.h"

#include <utility>

#include "kivo/base/overloaded.h"
#include "kivo/callstream/annexb.h"
#include "kivo/p2p/endpoint_id.h"
#include "kivo/sync/thread.h"

namespace remote::device {

namespace p2p = kivo::p2p;
using Unit = std::vector<std::uint8_t>;

// Owned jointly by the session and the decode thread's closure, so it outlives whichever of the
// two ends first.
struct DeviceSession::Shared {
  std::mutex mailbox_mutex;
  std::deque<Unit> mailbox;
  // Sum of the sizes of the units in `mailbox`, kept beside it so the byte bound needs no walk
  // over the queue.
  std::size_t mailbox_bytes = 0;
  // The decoder met a unit it could not decode and waits for a key frame.
  bool key_frame_wanted = false;
  // The session is gone: decode nothing more.
  bool closed = false;

  // Holds at most the newest converted picture; the UI takes it through take_decoded_frame.
  kivo::sync::Slot<std::optional<DecodedFrame>> decoded;
  // A picture the screen is done with, whose buffer the next conversion may reuse.
  kivo::sync::Slot<std::optional<DecodedFrame>> recycled;
  // Cleared by the thread closure once decode_loop returns, and by on_frame when the channel is
  // found closed.
  std::atomic<bool> running{true};
};

namespace {

// Ends when recv reports the channel closed, when Shared is marked closed, or at once when no
// decoder could be created.
void decode_loop(const std::shared_ptr<DeviceSession::Shared>& shared, kivo::sync::Receiver<DeviceSession::Wake>& wake,
                 const std::function<void()>& waker, int threads) {
  auto decoder = kivo::callstream::H264Decoder::create({.threads = threads});
  // Without a decoder the thread ends here and `running` drops to false, so the next frame fails
  // the session with kDecoderUnavailableText.
  if (!decoder) return;
  DecodedFrame spare;
  while (wake.recv()) {
    std::deque<Unit> batch;
    {
      std::lock_guard lock(shared->mailbox_mutex);
      // Checked under the lock that the destructor also takes, so a wake that races with
      // destruction decodes nothing.
      if (shared->closed) return;
      // Swapping takes every waiting unit in arrival order and leaves the mailbox empty, so
      // decoding runs without holding the lock.
      batch.swap(shared->mailbox);
      shared->mailbox_bytes = 0;
    }
    bool failed = false;
    for (const Unit& unit : batch) {
      if (!decoder->submit(unit)) failed = true;
    }
    // Recorded under the mailbox lock; on_frame reads and clears it there, and it becomes one
    // KeyFrame request.
    if (failed) {
      std::lock_guard lock(shared->mailbox_mutex);
      shared->key_frame_wanted = true;
    }
    // An empty buffer means no spare picture, so a recycled one is used if the screen returned
    // one.
    if (spare.rgba.empty()) {
      if (auto returned = shared->recycled.take()) spare = std::move(*returned);
    }
    // Only the last picture of the batch is converted and shown.
    if (decoder->convert_latest(spare)) {
      // A picture the screen never took comes back from replace and becomes the next spare, so its
      // buffer is reused instead of allocating.
      auto unseen = shared->decoded.replace(std::move(spare));
      spare = unseen ? std::move(*unseen) : DecodedFrame{};
      if (waker) waker();
    }
  }
}

}  // namespace

// Fixed texts for the known causes; Other carries its own text from the framework.
std::string end_text(const p2p::device_event::Ended& ended) {
  switch (ended.cause) {
    case p2p::EndCause::TargetRevoked: return "Target revoked workspace control";
    case p2p::EndCause::TargetDisconnected: return "Target disconnected";
    case p2p::EndCause::RelayDisconnected: return "Encrypted relay disconnected";
    case p2p::EndCause::ControlClosed: return "Workspace control closed";
    case p2p::EndCause::Other: return ended.text;
  }
  // Reached only for a cause value outside the listed enumerators.
  return ended.text;
}

std::expected<DeviceSession, std::string> DeviceSession::start(std::string_view host, DeviceRequests requests,
                                                              std::function<void()> waker,
                                                              DeviceSessionOptions options) {
  const auto endpoint = p2p::EndpointId::parse(host);
  if (!endpoint) return std::unexpected(std::string(kInvalidEndpointText));
  // The Open request is queued before the thread starts so that a failed start can close the same
  // stream number.
  const std::uint64_t stream = requests.take_stream_number();
  requests.push(p2p::device_request::Open{*endpoint, stream});

  auto shared = std::make_shared<Shared>();
  auto [sender, receiver] = kivo::sync::channel<Wake>(1);
  // Tests can pass their own spawner; an empty one falls back to a detached named thread.
  const Spawner spawn = options.spawn ? options.spawn : Spawner(&kivo::sync::spawn_detached);
  auto started = spawn(std::string(kDecodeThreadName),
                       [shared, wake = std::move(receiver), waker = std::move(waker),
                        threads = options.decoder_threads]() mutable {
                         decode_loop(shared, wake, waker, threads);
                         // Set for every way decode_loop returns, so decoder_running reports the
                         // thread's end.
                         shared->running = false;
                       });
  if (!started) {
    // Nobody would follow the stream: close it before the target starts asking its user.
    requests.push(p2p::device_request::Close{stream});
    return std::unexpected(std::string(kDecoderStartText) + started.error());
  }
  return DeviceSession(std::move(requests), stream, std::move(shared), std::move(sender), std::move(options));
}

DeviceSession::DeviceSession(DeviceRequests requests, std::uint64_t stream, std::shared_ptr<Shared> shared,
                             kivo::sync::Sender<Wake> wake, DeviceSessionOptions options)
    : requests_(std::move(requests)),
      stream_(stream),
      shared_(std::move(shared)),
      wake_(std::move(wake)),
      mailbox_units_(options.mailbox_units),
      mailbox_bytes_(options.mailbox_bytes) {}

// The moved-from session keeps the shared request handle but loses its Shared pointer and is
// marked closed, so its destructor returns at once and no second Close is queued.
DeviceSession::DeviceSession(DeviceSession&& other) noexcept
    : requests_(other.requests_),
      stream_(other.stream_),
      shared_(std::move(other.shared_)),
      wake_(std::move(other.wake_)),
      mailbox_units_(other.mailbox_units_),
      mailbox_bytes_(other.mailbox_bytes_),
      status_(std::move(other.status_)),
      surface_(other.surface_),
      skipping_to_key_frame_(other.skipping_to_key_frame_),
      closed_(std::exchange(other.closed_, true)) {}

// Moving *this into `dropped` first means its destructor, at the end of the block, closes the old
// stream and releases the old decode thread.
DeviceSession& DeviceSession::operator=(DeviceSession&& other) noexcept {
  if (this != &other) {
    // The session this one was goes away as if dropped: its stream closes.
    DeviceSession dropped(std::move(*this));
    requests_ = other.requests_;
    stream_ = other.stream_;
    shared_ = std::move(other.shared_);
    wake_ = std::move(other.wake_);
    mailbox_units_ = other.mailbox_units_;
    mailbox_bytes_ = other.mailbox_bytes_;
    status_ = std::move(other.status_);
    surface_ = other.surface_;
    skipping_to_key_frame_ = other.skipping_to_key_frame_;
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

DeviceSession::~DeviceSession() {
  // A moved-from session has no Shared and no stream left to close.
  if (!shared_) return;
  disconnect();
  {
    std::lock_guard lock(shared_->mailbox_mutex);
    // Clearing under the lock makes the decode thread's next wake see `closed` and return without
    // decoding stale units.
    shared_->closed = true;
    shared_->mailbox.clear();
  }
  // The wake sender goes with the members: the channel closes and the decode thread ends.
}

void DeviceSession::disconnect() {
  // Makes disconnect idempotent and stops send_input from queuing after Close.
  if (closed_) return;
  closed_ = true;
  requests_.push(p2p::device_request::Close{stream_});
}

bool DeviceSession::decoder_running() const { return shared_->running.load(); }

std::shared_ptr<const std::atomic<bool>> DeviceSession::decoder_running_flag() const {
  // The aliasing constructor shares ownership of Shared, so the returned pointer stays valid after
  // both the session and the thread are gone.
  return {shared_, &shared_->running};
}

void DeviceSession::fail(std::string text, session::FailureKind kind) {
  // The first failure is the real error; what follows from it does not replace it.
  if (std::holds_alternative<session::Failed>(status_)) return;
  status_ = session::Failed{std::move(text), kind};
}

bool DeviceSession::deliver(const p2p::DeviceStreamEvent& event) {
  if (event.stream != stream_) return false;
  // Read before the visit: a Failed status blocks Waiting, Started and Frame, while Ended still
  // reaches fail, which keeps the first error.
  const bool failed = std::holds_alternative<session::Failed>(status_);
  std::visit(kivo::Overloaded{
                 [&](const p2p::device_event::Waiting&) {
                   if (!failed) status_ = session::Connecting{};
                 },
                 [&](const p2p::device_event::Started& started) {
                   if (failed) return;
                   surface_ = SurfaceSize{started.width, started.height};
                   status_ = session::Connected{};
                 },
                 [&](const p2p::device_event::Frame& frame) {
                   if (!failed) on_frame(frame.bytes);
                 },
                 [&](const p2p::device_event::Ended& ended) { fail(end_text(ended), session::FailureKind::StreamEnded); },
             },
             event.kind);
  return true;
}

void DeviceSession::on_frame(const std::vector<std::uint8_t>& bytes) {
  // The thread has ended, so a queued unit would never be decoded.
  if (!shared_->running) {
    fail(std::string(kDecoderUnavailableText));
    return;
  }
  const bool key = kivo::callstream::is_key_frame(bytes);
  bool queued = false;
  bool ask_for_key_frame = false;
  {
    std::lock_guard lock(shared_->mailbox_mutex);
    // Taken and cleared together, so one decoder failure yields a single KeyFrame request.
    ask_for_key_frame = std::exchange(shared_->key_frame_wanted, false);
    if (skipping_to_key_frame_ && !key) {
      // Still behind: this frame refers to dropped ones.
    } else if (!skipping_to_key_frame_ && (shared_->mailbox.size() >= mailbox_units_ ||
                                           shared_->mailbox_bytes + bytes.size() > mailbox_bytes_)) {
      // The decoder cannot keep up. What waits is stale; start again from a key frame.
      shared_->mailbox.clear();
      // Example with the defaults: 64 units waiting, or 31 MiB waiting and a 2 MiB frame arriving,
      // empties the mailbox here.
      shared_->mailbox_bytes = 0;
      // A key frame decodes without earlier units, so it becomes the only unit queued and no skip
      // starts.
      if (key) {
        shared_->mailbox.push_back(bytes);
        shared_->mailbox_bytes = bytes.size();
        queued = true;
      } else {
        // A non-key frame would refer to the cleared units; it is dropped, later ones are too
        // until a key frame, and the target is asked for one.
        skipping_to_key_frame_ = true;
        ask_for_key_frame = true;
      }
    } else {
      // A key frame that ends a skip is queued without the bound check; the mailbox was cleared
      // when the skip began.
      skipping_to_key_frame_ = false;
      shared_->mailbox.push_back(bytes);
      shared_->mailbox_bytes += bytes.size();
      queued = true;
    }
  }
  if (ask_for_key_frame) requests_.push(p2p::device_request::KeyFrame{stream_});
  // Nothing was added, so the decode thread needs no wake.
  if (!queued) return;
  // A full channel is not an error here: a wake is already pending and the thread drains the whole
  // mailbox, this unit included.
  if (auto sent = wake_.try_send(Wake{}); !sent && sent.error() == kivo::sync::SendError::Closed) {
    shared_->running = false;
    fail(std::string(kDecoderStoppedText));
  }
}

std::optional<DecodedFrame> DeviceSession::take_decoded_frame() {
  auto frame = shared_->decoded.take();
  // The decoded picture's size replaces the one from Started, so pointer mapping follows the real
  // picture.
  if (frame) surface_ = SurfaceSize{frame->width, frame->height};
  return frame;
}

void DeviceSession::recycle_frame(DecodedFrame frame) { shared_->recycled.store(std::move(frame)); }

bool DeviceSession::send_input(const p2p::DeviceInputEvent& event) {
  // Also checks closed_, because the status can still be Connected after disconnect.
  if (!connected() || closed_) return false;
  requests_.push(p2p::device_request::Input{stream_, event});
  return true;
}

bool DeviceSession::send_pointer_move(kivo::ui::Point position, std::optional<kivo::ui::Rect> picture) {
  if (!connected()) return false;
  const auto point = surface_point(position, picture, surface_);
  // Positions outside the picture send nothing and report false.
  if (!point) return false;
  return send_input(p2p::device_input::PointerMove{point->x, point->y});
}

bool DeviceSession::send_pointer_button(kivo::ui::PointerButton button, bool pressed, kivo::ui::Point position,
                                        std::optional<kivo::ui::Rect> picture) {
  // The position is only checked to lie in the picture; the button events carry no coordinates.
  if (!connected() || !surface_point(position, picture, surface_)) return false;
  // The result reports the connection and the mapping, not whether each event was queued.
  for (const auto& event : button_events(button, pressed)) send_input(event);
  return true;
}

bool DeviceSession::release_button(kivo::ui::PointerButton button) {
  if (!connected()) return false;
  // No position check, so a press made on the picture can be released after the pointer left it.
  for (const auto& event : button_events(button, false)) send_input(event);
  return true;
}

bool DeviceSession::send_key(const kivo::ui::KeyEvent& key, bool fullscreen) {
  if (!connected()) return false;
  const KeyRoute route = route_key(key, fullscreen);
  if (route.kind == KeyRoute::Kind::Send) send_input(*route.event);
  // Swallow counts as taken even though nothing is sent, so the application does not act on the
  // key either.
  return route.kind != KeyRoute::Kind::NotTaken;
}

}  // namespace remote::device
