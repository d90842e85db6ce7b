/*
 * Runs one screen-sharing session per incoming viewer stream. serve reads the viewer's Open, turns
 * it away if it names another device or a session is already active, and asks for consent. It then
 * opens the screen, the encoder and an optional input injector, and streams from its own thread
 * until a stop reason is set. Two helper threads per session read requests and send keep-alives.
 * Session's mutex guards its stop reason, key-frame flag, control flag and injector. Sharer's
 * mutex guards the single active session, which revoke and quit end from other threads.
 */
#include "sharer.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "input_injector.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/p2p/stream_wire.h"
#include "screen_capture.h"

namespace kivo_share {
namespace {

namespace p2p = kivo::p2p;
using Clock = std::chrono::steady_clock;

// Period of the keep-alive records sent while nothing stops the session.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// Time for a last message to leave before the link is torn down.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Reason texts carried by the Other-cause Ended events that serve sends.
constexpr std::string_view kDeclined = "The target's user declined the request";
constexpr std::string_view kBusy = "The target is already shared with another device";
constexpr std::string_view kNotMe = "The viewer asked for another device";

// Serialises say across the session threads so that lines never interleave.
std::mutex say_mutex;

}  // namespace

// The prefix, line and newline are joined first, so one fputs writes the whole line.
void say(const std::string& line) {
  std::lock_guard lock(say_mutex);
  std::fputs(("kivo-share: " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Why a session stops.
// Why a session stops. ScreenGone: the shared display went away under the stream, which closes
// the workspace control.
enum class Stop { None, ViewerClosed, LinkLost, Revoked, Quit, ScreenGone, Failed };

struct Sharer::Session {
  p2p::IncomingStream incoming;
  std::uint64_t stream = 0;
  std::mutex mutex;
  std::condition_variable changed;
  Stop stop = Stop::None;
  bool control = false;  // the viewer's input is applied
  // Starts true, so the first picture encoded is a key frame; read_requests sets it again on each
  // KeyFrame request.
  bool key_frame = true;
  std::unique_ptr<InputInjector> injector;

  // The first reason wins: a LinkLost after a Revoked leaves Revoked, and that is what serve
  // reports. Every waiter on changed is woken either way.
  void end(Stop why) {
    std::lock_guard lock(mutex);
    if (stop == Stop::None) stop = why;
    changed.notify_all();
  }
  Stop stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  // A failed send ends the session as LinkLost, so callers may ignore the result.
  bool send(const p2p::wire::Message& message) {
    if (incoming.channel->send_message(message)) return true;
    end(Stop::LinkLost);
    return false;
  }
  void send_end(p2p::device_event::Ended ended) { (void)send(p2p::DeviceStreamEvent{stream, std::move(ended)}); }

  // The viewer's requests, until the viewer closes or the link goes.
  void read_requests() {
    // One reader lasts across records, so a message may span records and a record may hold several
    // messages. next gives an error, an empty optional while it needs more bytes, or a message.
    p2p::wire::MessageReader reader;
    while (stopped() == Stop::None) {
      auto record = incoming.channel->receive();
      if (!record) return end(Stop::LinkLost);
      if (record->type == p2p::secure::RecordType::KeepAlive) continue;
      reader.feed(record->data);
      while (true) {
        auto message = reader.next();
        // A malformed stream, or any message that is not a request for this stream, ends the
        // session as Failed.
        if (!message) return end(Stop::Failed);
        if (!*message) break;
        const auto* request = std::get_if<p2p::DeviceStreamRequest>(&**message);
        if (request == nullptr || p2p::stream_of(*request) != stream) return end(Stop::Failed);
        if (std::holds_alternative<p2p::device_request::Close>(*request)) return end(Stop::ViewerClosed);
        // The lock covers the key-frame flag, the control flag and the injector, which serve sets
        // and clears under the same mutex.
        std::lock_guard lock(mutex);
        if (std::holds_alternative<p2p::device_request::KeyFrame>(*request)) key_frame = true;
        const auto* input = std::get_if<p2p::device_request::Input>(request);
        // Input that arrives before serve turns control on is dropped, not queued.
        if (input != nullptr && control && injector) injector->apply(input->event);
      }
    }
  }

  void keep_alive() {
    std::unique_lock lock(mutex);
    // wait_for returns false after each quiet period, which sends a keep-alive. The mutex is
    // released during the send so that end can take it meanwhile.
    while (!changed.wait_for(lock, kKeepAlive, [&] { return stop != Stop::None; })) {
      lock.unlock();
      if (!incoming.channel->send(p2p::secure::RecordType::KeepAlive, {})) end(Stop::LinkLost);
      lock.lock();
    }
  }

  // Captures, encodes and sends until the session stops. A capture happens only once the
  // previous picture was taken by the link, so a slow link skips pictures instead of queueing
  // them; an unchanged screen sends nothing.
  void stream_screen(ScreenCapture& screen, kivo::callstream::H264Encoder& encoder, double rate) {
    // At rate 30 the interval is about 33.3 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::vector<std::uint8_t> picture;
    std::vector<std::uint8_t> previous;
    std::uint64_t frames = 0, bytes = 0;
    const auto started = Clock::now();
    auto next = started;
    while (stopped() == Stop::None) {
      if (auto captured = screen.capture(picture); !captured) {
        say("cannot capture the screen: " + captured.error());
        return end(Stop::ScreenGone);
      }
      bool key = false;
      {
        std::lock_guard lock(mutex);
        // Reads and clears the request in one step, so a request that arrives during encoding is
        // kept for the next turn.
        key = std::exchange(key_frame, false);
      }
      // An unchanged screen is encoded again only when a key frame was asked for.
      if (key || picture != previous) {
        auto unit = encoder.encode(picture, key);
        if (!unit) {
          say("cannot encode the screen: " + unit.error());
          return end(Stop::Failed);
        }
        // The encoder may return no bytes for a picture; such a picture is neither sent nor
        // counted.
        if (!unit->empty()) {
          bytes += unit->size();
          ++frames;
          if (!send(p2p::DeviceStreamEvent{stream, p2p::device_event::Frame{std::move(*unit)}})) break;
        }
        // previous keeps the last encoded picture. The swap avoids a copy, and the next capture
        // overwrites picture anyway.
        previous.swap(picture);
      }
      // A late turn restarts the schedule from now, so missed turns are not sent as a burst to
      // catch up.
      next = std::max(next + interval, Clock::now());
      std::unique_lock lock(mutex);
      // Sleeps until the next turn and wakes early when the session stops.
      changed.wait_until(lock, next, [&] { return stop != Stop::None; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    say("sent " + std::to_string(frames) + " pictures, " + std::to_string(bytes) + " bytes in " +
        std::to_string(seconds) + " s");
  }
};

Sharer::Sharer(ShareOptions options, std::shared_ptr<const p2p::DeviceIdentity> identity, AskConsent ask)
    : options_(std::move(options)), identity_(std::move(identity)), ask_(std::move(ask)) {}

void Sharer::serve(p2p::IncomingStream incoming) {
  auto session = std::make_shared<Session>();
  session->incoming = std::move(incoming);
  const std::string who = session->incoming.viewer.to_string();
  auto& channel = *session->incoming.channel;

  // The first message opens the stream and names the device the viewer wants.
  p2p::wire::MessageReader reader;
  std::optional<p2p::device_request::Open> open;
  // Keep-alives and partial messages are read past. An error, or any first message other than an
  // Open, ends the call without a reply.
  while (!open) {
    auto record = channel.receive();
    if (!record) return;
    if (record->type == p2p::secure::RecordType::KeepAlive) continue;
    reader.feed(record->data);
    auto message = reader.next();
    if (!message) return;
    if (!*message) continue;
    const auto* request = std::get_if<p2p::DeviceStreamRequest>(&**message);
    const auto* asked = request != nullptr ? std::get_if<p2p::device_request::Open>(request) : nullptr;
    if (asked == nullptr) return;
    open = *asked;
  }
  // Set before the endpoint check so that even the refusal carries the viewer's stream number.
  session->stream = open->stream;
  if (open->endpoint != identity_->endpoint()) {
    session->send_end({p2p::EndCause::Other, std::string(kNotMe)});
    return;
  }
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    // A quitting sharer takes no new session, and only one session is active at a time.
    busy = active_ != nullptr || quitting_;
    if (!busy) active_ = session;
  }
  if (busy) {
    say(who + " was turned away: the screen is already shared");
    session->send_end({p2p::EndCause::Other, std::string(kBusy)});
    // Gives the Ended message time to leave before this call returns.
    std::this_thread::sleep_for(kLinger);
    return;
  }

  // Each thread holds its own shared_ptr, so the session stays alive until both are joined.
  std::thread keeper([session] { session->keep_alive(); });
  std::thread requests([session] { session->read_requests(); });
  (void)session->send(p2p::DeviceStreamEvent{session->stream, p2p::device_event::Waiting{}});

  // Viewers in the allowed set skip the question. For any other viewer, ask_ blocks and gets a
  // callback that turns true once the session has stopped, for example when the viewer closed or
  // the link went.
  const bool allowed = options_.allowed.contains(session->incoming.viewer) ||
                       ask_(session->incoming.viewer, [&] { return session->stopped() != Stop::None; });
  // A stop that happened during the question wins over a refusal, so a viewer who already left is
  // not sent kDeclined.
  if (session->stopped() == Stop::None && !allowed) {
    say(who + " was refused");
    session->send_end({p2p::EndCause::Other, std::string(kDeclined)});
    session->end(Stop::Failed);
  }

  if (session->stopped() == Stop::None) {
    auto screen = ScreenCapture::open(options_.display);
    // Uses the even, cut size, and rounds the rate to the nearest integer: 29.97 gives 30.
    auto encoder = screen ? kivo::callstream::H264Encoder::create({.width = (*screen)->width(),
                                                                   .height = (*screen)->height(),
                                                                   .frame_rate = static_cast<int>(options_.rate + 0.5)})
                          : std::expected<kivo::callstream::H264Encoder, std::string>(std::unexpected(screen.error()));
    // Holds a null pointer in view-only mode, where it is never opened or used.
    std::expected<std::unique_ptr<InputInjector>, std::string> injector;
    if (encoder && !options_.view_only)
      injector = InputInjector::open(options_.display, (*screen)->width(), (*screen)->height());
    // Any failure in screen, encoder or injector is sent to the viewer with its reason, and the
    // session ends as Failed.
    if (!encoder || (!options_.view_only && !injector)) {
      const std::string why = !encoder ? encoder.error() : injector.error();
      say("cannot share the screen: " + why);
      session->send_end({p2p::EndCause::Other, "The target cannot share its screen: " + why});
      session->end(Stop::Failed);
    } else {
      {
        // Set under the session mutex because read_requests reads both fields under it.
        std::lock_guard lock(session->mutex);
        session->control = !options_.view_only;
        if (session->control) session->injector = std::move(*injector);
      }
      say("sharing with " + who + " over a " + (session->incoming.link->relayed() ? "relayed" : "direct") + " path" +
          (options_.view_only ? " (view only)" : ""));
      (void)session->send(
          p2p::DeviceStreamEvent{session->stream, p2p::device_event::Started{(*screen)->width(), (*screen)->height()}});
      // Blocks this thread until the session stops.
      session->stream_screen(**screen, *encoder, options_.rate);
    }
  }

  // Only the stops this device causes send an Ended here. A viewer's close or a lost link needs
  // none, and the Failed paths send their own message, if any, where they are set.
  switch (session->stopped()) {
    case Stop::Revoked:
      say("control revoked from " + who);
      session->send_end({p2p::EndCause::TargetRevoked, {}});
      break;
    case Stop::Quit:
      session->send_end({p2p::EndCause::TargetDisconnected, {}});
      break;
    case Stop::ScreenGone:
      session->send_end({p2p::EndCause::ControlClosed, {}});
      break;
    case Stop::ViewerClosed:
      say(who + " closed the stream");
      break;
    case Stop::LinkLost:
      say("the link to " + who + " was lost");
      break;
    default:
      break;
  }
  // Lets a last message leave, then forces a stop reason so that keep_alive and read_requests
  // leave their loops.
  std::this_thread::sleep_for(kLinger);
  session->end(Stop::Failed);
  // The shutdown comes before the joins because read_requests may be waiting in receive.
  channel.shutdown();
  requests.join();
  keeper.join();
  {
    std::lock_guard lock(session->mutex);
    session->injector.reset();
  }
  // Clearing active_ lets the next viewer in and wakes a waiting quit.
  std::lock_guard lock(mutex_);
  active_.reset();
  changed_.notify_all();
}

// Copies the pointer under the sharer's lock and ends the session outside it, because end takes
// the session's own mutex.
bool Sharer::revoke() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = active_;
  }
  if (!session) return false;
  session->end(Stop::Revoked);
  return true;
}

void Sharer::quit() {
  std::unique_lock lock(mutex_);
  quitting_ = true;
  if (active_) active_->end(Stop::Quit);
  // Waits at most 5 s for serve to clear active_ and returns either way.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return active_ == nullptr; });
}

}  // namespace kivo_share
