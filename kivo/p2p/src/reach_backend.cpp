/*
 * Opens device streams to remote targets. Each Open starts a detached thread that runs a Stream.
 * The Stream finds the target through the shared rendezvous client, trades ICE offer and answer,
 * then talks over a SecureChannel, with one thread reading events and another writing requests.
 * ReachBackend keeps, per stream number, the stream's inbox sender and a shared closed flag. The
 * application's requests and the target's rendezvous answers, routed by Dispatch under a random
 * session, both arrive through that inbox. Setting the closed flag before queueing a Close stops
 * any later end event and lets every waiting loop notice within one tick.
 */
#include "kivo/p2p/reach_backend.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kivo/base/log.h"
#include "kivo/base/random.h"
#include "kivo/p2p/ice_link.h"
#include "kivo/p2p/rendezvous.h"
#include "kivo/p2p/secure_channel.h"
#include "kivo/p2p/stream_wire.h"
#include "kivo/sync/channel.h"
#include "kivo/sync/thread.h"

namespace kivo::p2p {
namespace {

constexpr std::string_view kReachLog = "kivo::reach";
constexpr std::size_t kInboxCapacity = 1024;
constexpr auto kRendezvousWait = std::chrono::seconds(10);
// The longest single wait in the stream's loops, so a raised closed flag is noticed within about
// this long.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kKeepAlive = std::chrono::seconds(1);
// An offer the broker lost (it was restarting, the target was reconnecting) is sent again.
constexpr auto kOfferRepeat = std::chrono::seconds(3);
// After a close request, how long the stream waits for the target to let go.
constexpr auto kCloseLinger = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;
using Inbox = std::variant<DeviceStreamRequest, rendezvous::Envelope>;


// The streams waiting for an answer. The rendezvous thread reaches them through this alone, so
// it never holds what owns the rendezvous client.
struct Dispatch {
  // target is the endpoint the offer went to; inbox is a clone of the stream's own inbox sender,
  // so the answer arrives next to the application's requests.
  struct Waiting {
    EndpointId target;
    kivo::sync::Sender<Inbox> inbox;
  };
  std::mutex mutex;
  std::map<rendezvous::SessionId, Waiting> waiting;

  // On the rendezvous thread: an answer goes to the stream that waits for it, if it comes
  // from the device that stream asked.
  void on_message(const rendezvous::Envelope& envelope) {
    std::lock_guard lock(mutex);
    const auto it = waiting.find(envelope.session);
    // Offers, unknown sessions and answers from any other sender are dropped; a session is present
    // only while exchange() runs for it.
    if (envelope.kind != rendezvous::Kind::Answer || it == waiting.end() || it->second.target != envelope.sender) {
      log_info(kReachLog, "dropped a rendezvous message that no stream waits for");
      return;
    }
    (void)it->second.inbox.try_send(envelope);
  }
};

// What every stream of a backend shares: the configuration, this device's key and the
// rendezvous client, connected when the first stream needs it.
struct Shared {
  ReachConfig config;
  std::shared_ptr<const DeviceIdentity> identity;
  std::string identity_error;
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();

  std::mutex mutex;
  std::shared_ptr<RendezvousClient> client;

  // Starts the client on first use under the mutex, so concurrent streams share one. A failed
  // start leaves client empty, so the next stream tries again.
  std::expected<std::shared_ptr<RendezvousClient>, std::string> rendezvous() {
    std::lock_guard lock(mutex);
    if (client) return client;
    // The callback captures only the Dispatch, so the client's thread keeps no reference to Shared
    // and through it to the client itself.
    auto started = RendezvousClient::start(
        config.rendezvous, identity,
        [dispatch = dispatch](const rendezvous::Envelope& envelope) { dispatch->on_message(envelope); });
    if (!started) return std::unexpected(started.error());
    client = std::move(*started);
    return client;
  }
};

// Owned by its detached thread, and run() is its whole life. Once the secure channel is up, two
// threads share channel_, ended_ and the reader_done_ state.
class Stream {
 public:
  Stream(std::shared_ptr<Shared> shared, device_request::Open open, kivo::sync::Receiver<Inbox> inbox,
         kivo::sync::Sender<Inbox> answers, std::shared_ptr<std::atomic<bool>> closed, EventPort events)
      : shared_(std::move(shared)),
        open_(open),
        inbox_(std::move(inbox)),
        answers_(std::move(answers)),
        closed_(std::move(closed)),
        events_(std::move(events)) {}

  void run() {
    // A backend built without a key still accepts streams, but each one ends at once with the text
    // of why the key could not be loaded.
    if (!shared_->identity) return finish(device_event::Ended::other(shared_->identity_error));
    auto client = shared_->rendezvous();
    if (!client) return finish(device_event::Ended::other("Cannot use the rendezvous: " + client.error()));
    if (auto ready = (*client)->wait_ready(kRendezvousWait); !ready) {
      return finish(
          device_event::Ended::other("Cannot reach the rendezvous at " + shared_->config.rendezvous.display() + ": " + ready.error()));
    }
    auto link = IceLink::create(shared_->config.ice, true);
    if (!link) return finish(device_event::Ended::other("Cannot look for a path to the target: " + link.error()));
    link_ = *link;
    auto local = link_->gather(kIceGatherWait);
    if (!local) return finish(device_event::Ended::other("Cannot look for a path to the target: " + local.error()));

    rendezvous::SessionId session{};
    // A fresh random session per stream keys the Dispatch entry and is passed to the secure
    // channel as well.
    fill_random(session);
    auto answer = exchange(**client, session, *local);
    // exchange() has already posted any end event, or the stream was closed and needs none.
    if (!answer) return;
    auto remote = rendezvous::parse_ice_description(answer->payload);
    if (!remote) return finish(device_event::Ended::other("The target's answer is not usable: " + remote.error()));
    if (auto set = link_->set_remote(*remote); !set) {
      return finish(device_event::Ended::other("The target's answer is not usable: " + set.error()));
    }
    if (auto connected = wait_connected(); !connected) {
      return finish(device_event::Ended::other("No network path to the target: " + connected.error()));
    }
    log_info(kReachLog, std::string("stream ") + std::to_string(open_.stream) + " runs over a " +
                          (link_->relayed() ? "relayed" : "direct") + " path");
    link_->watch_silence();
    auto channel = secure::SecureChannel::as_viewer(link_, *shared_->identity, open_.endpoint, session);
    if (!channel) return finish(end_for(channel.error()));
    channel_ = std::move(*channel);
    // The target hears the Open only now, over the secure channel, before any of the application's
    // requests.
    if (auto sent = channel_->send_message(DeviceStreamRequest{open_}); !sent) return finish(end_for(sent.error()));
    std::thread reader([this] { read_events(); });
    write_requests();
    // Shut down before joining, since the reader may still be blocked in receive() after the
    // writer has stopped.
    link_->shutdown();
    reader.join();
  }

 private:
  void finish(device_event::Ended ended) {
    // Posts at most one end event across both threads, and none at all once the application closed
    // the stream.
    if (closed_->load() || ended_.exchange(true)) return;
    (void)events_.post({open_.stream, std::move(ended)});
  }

  static device_event::Ended end_for(const secure::ChannelError& error) {
    using Kind = secure::ChannelError::Kind;
    switch (error.kind) {
      case Kind::Link:
        // A link the peer closed counts as the target leaving; any other link failure is put down
        // to the relay path.
        return error.link == LinkError::Kind::Closed ? device_event::Ended{EndCause::TargetDisconnected, {}}
                                                     : device_event::Ended{EndCause::RelayDisconnected, {}};
      case Kind::WrongPeer:
        return device_event::Ended::other(std::string(kTargetNotProven));
      case Kind::Tampered:
        return device_event::Ended::other(std::string(kChannelTampered));
      case Kind::Protocol:
        return device_event::Ended::other("Device stream protocol error: " + error.text);
    }
    // Reached only for a kind the switch does not list.
    return device_event::Ended::other(error.text);
  }

  // Sends the offer and waits for the target's answer; nullopt once the stream is over.
  std::optional<rendezvous::Envelope> exchange(RendezvousClient& client, const rendezvous::SessionId& session,
                                               const rendezvous::IceDescription& local) {
    Dispatch& dispatch = *shared_->dispatch;
    {
      std::lock_guard lock(dispatch.mutex);
      // Registered before the first offer goes out, so an answer that comes back at once already
      // finds its stream.
      dispatch.waiting.insert_or_assign(session, Dispatch::Waiting{open_.endpoint, answers_.clone()});
    }
    // Removes the entry on every return path, so Dispatch never forwards into a finished exchange.
    struct Forget {
      Dispatch& dispatch;
      const rendezvous::SessionId& session;
      ~Forget() {
        std::lock_guard lock(dispatch.mutex);
        dispatch.waiting.erase(session);
      }
    } forget{dispatch, session};
    const std::string offer = rendezvous::format(local);
    const auto deadline = Clock::now() + shared_->config.answer_timeout;
    // Starts due, so the first offer goes out on the first pass and later ones every kOfferRepeat;
    // a 10 s answer_timeout sends offers at about 0, 3, 6 and 9 s.
    auto next_offer = Clock::now();
    while (Clock::now() < deadline) {
      if (closed_->load()) return std::nullopt;
      if (Clock::now() >= next_offer) {
        if (auto sent = client.send(rendezvous::Kind::Offer, open_.endpoint, session, offer); !sent) {
          // A failed send is only logged; the next repeat tries again.
          log_info(kReachLog, "offer not sent: " + sent.error());
        }
        next_offer = Clock::now() + kOfferRepeat;
      }
      // Waiting at most a tick keeps the closed flag and the deadline checked.
      auto item = inbox_.recv_for(kTick);
      if (!item) {
        if (item.error() == kivo::sync::RecvError::Closed) return std::nullopt;
        continue;
      }
      if (auto* envelope = std::get_if<rendezvous::Envelope>(&*item)) return std::move(*envelope);
      // Any other request that arrives before the answer is discarded.
      if (std::holds_alternative<device_request::Close>(std::get<DeviceStreamRequest>(*item))) return std::nullopt;
    }
    finish(device_event::Ended::other(std::string(kNoAnswer)));
    return std::nullopt;
  }

  // Waits in slices of at most kTick so a close is seen quickly. With 600 ms left it waits 250,
  // 250 and then about 100 ms, and returns the link's last result once the deadline passes.
  std::expected<void, std::string> wait_connected() {
    const auto deadline = Clock::now() + shared_->config.connect_timeout;
    while (true) {
      if (closed_->load()) return std::unexpected(std::string("the stream was closed"));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto connected = link_->wait_connected(std::min<std::chrono::milliseconds>(left, kTick));
      if (connected || Clock::now() >= deadline) return connected;
    }
  }

  // The reading thread: the target's events, until the stream ends.
  void read_events() {
    wire::MessageReader reader;
    bool over = false;
    while (!over) {
      auto record = channel_->receive();
      if (!record) {
        finish(end_for(record.error()));
        break;
      }
      // Keep-alives only show the link is alive and carry no stream data.
      if (record->type == secure::RecordType::KeepAlive) continue;
      reader.feed(record->data);
      while (!over) {
        auto message = reader.next();
        if (!message) {
          finish(device_event::Ended::other("Device stream protocol error: " + message.error().text));
          over = true;
        } else if (!*message) {
          // The reader needs more bytes, so go back to receive().
          break;
        } else if (auto* event = std::get_if<DeviceStreamEvent>(&**message);
                   event == nullptr || event->stream != open_.stream) {
          finish(
              device_event::Ended::other(std::string("Device stream protocol error: the target sent a message of another kind "
                                      "or stream")));
          over = true;
        } else if (std::holds_alternative<device_event::Ended>(event->kind)) {
          // The target's own end event goes through finish(), so it counts as the single end
          // event.
          finish(std::get<device_event::Ended>(event->kind));
          over = true;
        } else if (!closed_->load() && !events_.post(std::move(*event))) {
          over = true;
        }
      }
    }
    // Wakes write_requests(), which may be lingering after a close.
    std::lock_guard lock(reader_mutex_);
    reader_done_ = true;
    reader_changed_.notify_all();
  }

  bool reader_done() {
    std::lock_guard lock(reader_mutex_);
    return reader_done_;
  }

  // This thread, once the channel is up: the application's requests, and a keep-alive whenever
  // nothing else went out for a second.
  void write_requests() {
    auto last_sent = Clock::now();
    bool closing = false;
    while (!reader_done() && !closing) {
      auto item = inbox_.recv_for(kTick);
      // Closing once the backend raised the flag or every sender of the inbox is gone.
      closing = closed_->load() || (!item && item.error() == kivo::sync::RecvError::Closed);
      // A default-constructed result counts as success, so a pass that sends nothing, such as a
      // late answer, still reaches the last_sent update.
      std::expected<void, secure::ChannelError> sent;
      if (item) {
        if (const auto* request = std::get_if<DeviceStreamRequest>(&*item)) {
          closing = closing || std::holds_alternative<device_request::Close>(*request);
          if (!closing) sent = channel_->send_message(*request);
        }
      }
      if (closing) {
        // The Close the backend queues carries no stream number, so the writer sends its own with
        // the real one. It is also the last request, since the loop then ends.
        sent = channel_->send_message(DeviceStreamRequest{device_request::Close{open_.stream}});
      } else if (Clock::now() - last_sent >= kKeepAlive) {
        sent = channel_->send(secure::RecordType::KeepAlive, {});
      } else if (!item) {
        // Timed out with nothing due, so last_sent stays as it was.
        continue;
      }
      // A failed send ends the stream through the reader, which sees the same link fail.
      if (!sent) break;
      last_sent = Clock::now();
    }
    if (closing) {
      std::unique_lock lock(reader_mutex_);
      // Waits up to kCloseLinger for the reader to finish, which happens when the target ends the
      // stream or the link fails.
      reader_changed_.wait_for(lock, kCloseLinger, [&] { return reader_done_; });
    }
  }

  std::shared_ptr<Shared> shared_;
  device_request::Open open_;
  kivo::sync::Receiver<Inbox> inbox_;
  kivo::sync::Sender<Inbox> answers_;
  std::shared_ptr<std::atomic<bool>> closed_;
  EventPort events_;
  std::shared_ptr<IceLink> link_;
  std::unique_ptr<secure::SecureChannel> channel_;
  // Shared by the reader and writer threads; see finish().
  std::atomic<bool> ended_{false};
  std::mutex reader_mutex_;
  std::condition_variable reader_changed_;
  // Guarded by reader_mutex_ and set once, by the reader, as its last act.
  bool reader_done_ = false;
};

// Stream threads are never joined; each ends on its own once closed or finished.
class ReachBackend final : public DeviceStreamBackend {
 public:
  ReachBackend(std::shared_ptr<Shared> shared, EventPort events)
      : shared_(std::move(shared)), events_(std::move(events)) {}

  ~ReachBackend() override {
    // Raises every stream's flag so their detached threads wind down without posting end events.
    for (auto& [number, stream] : streams_) close(stream);
  }

  void handle(const DeviceStreamRequest& request, std::vector<DeviceStreamEvent>& now) override {
    if (const auto* open = std::get_if<device_request::Open>(&request)) return open_stream(*open, now);
    const auto it = streams_.find(stream_of(request));
    // Requests for numbers never opened, or already closed, are ignored.
    if (it == streams_.end()) return;
    if (std::holds_alternative<device_request::Close>(request)) {
      close(it->second);
      streams_.erase(it);
      return;
    }
    if (auto sent = it->second.inbox.try_send(request); !sent) {
      if (sent.error() == kivo::sync::SendError::Closed) {
        // The stream's thread has finished and dropped its inbox, so the entry is of no more use.
        streams_.erase(it);
      } else {
        log_warn(kReachLog, "device stream " + std::to_string(it->first) + " is not keeping up; a request was dropped");
      }
    }
  }

 private:
  struct Entry {
    kivo::sync::Sender<Inbox> inbox;
    std::shared_ptr<std::atomic<bool>> closed;
  };

  static void close(Entry& entry) {
    // The flag is set first. It still reaches the stream if the inbox is full and the Close below
    // is lost, and it stops finish() from posting.
    entry.closed->store(true);
    (void)entry.inbox.try_send(DeviceStreamRequest{device_request::Close{}});
  }

  void open_stream(const device_request::Open& open, std::vector<DeviceStreamEvent>& now) {
    // Reopening a number closes the old stream first; its thread runs on until it notices.
    if (auto old = streams_.find(open.stream); old != streams_.end()) {
      close(old->second);
      streams_.erase(old);
    }
    auto [sender, receiver] = kivo::sync::channel<Inbox>(kInboxCapacity);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The stream gets a clone of its own sender, which exchange() hands to Dispatch for the
    // answer.
    auto stream = std::make_unique<Stream>(shared_, open, std::move(receiver), sender.clone(), closed, events_.clone());
    auto started = kivo::sync::spawn_detached("kivo-reach", [stream = std::move(stream)] { stream->run(); });
    if (!started) {
      // The end goes back at once through now, and nothing is registered.
      now.emplace_back(open.stream, device_event::Ended::other("could not start the device stream: " + started.error()));
      return;
    }
    streams_.insert_or_assign(open.stream, Entry{std::move(sender), std::move(closed)});
  }

  std::shared_ptr<Shared> shared_;
  EventPort events_;
  std::map<std::uint64_t, Entry> streams_;
};

}  // namespace

std::unique_ptr<DeviceStreamBackend> reach_backend(ReachConfig config, std::shared_ptr<const DeviceIdentity> identity,
                                                   std::string identity_error, EventPort events) {
  // Only builds the shared state; the network is not touched until the first stream opens.
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  shared->identity = std::move(identity);
  shared->identity_error = std::move(identity_error);
  return std::make_unique<ReachBackend>(std::move(shared), std::move(events));
}

std::unique_ptr<DeviceStreamBackend> reach_backend(ReachConfig config, EventPort events) {
  // An explicit key_path wins over the default location.
  auto path =
      config.key_path ? std::expected<std::filesystem::path, std::string>(*config.key_path) : default_device_key_path();
  // A missing key does not stop construction: the backend is still made, keeping the error for
  // each stream to end with.
  if (!path) return reach_backend(std::move(config), nullptr, path.error(), std::move(events));
  auto identity = load_or_create_device_identity(*path);
  if (!identity) return reach_backend(std::move(config), nullptr, identity.error(), std::move(events));
  return reach_backend(std::move(config), std::move(*identity), {}, std::move(events));
}

}  // namespace kivo::p2p
