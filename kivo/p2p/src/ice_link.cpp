/*
 * Carries a reliable byte stream between two devices over a libnice ICE agent in pseudo-TCP mode,
 * driven by one process-wide GLib loop on a detached thread. The calls run in order: create sets
 * up the agent and its callbacks, gather collects local candidates and credentials for the other
 * side, set_remote takes theirs, and wait_connected blocks until a pair is ready or fails.
 * Callbacks on the loop thread update a shared State under its mutex and notify its condition
 * variable, which read_some, write_all and the waits block on. Closing the agent keeps the State
 * alive, so callbacks never outlive it.
 */
#include "kivo/p2p/ice_link.h"

#include <agent.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kivo/sync/thread.h"

namespace kivo::p2p {
namespace {

// The ICE stream has one component, and libnice numbers components from 1.
constexpr guint kComponent = 1;
constexpr std::chrono::milliseconds kSilenceCheck{250};

// Uses the steady clock, so a change of wall-clock time cannot trigger or delay the silence limit.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's GLib loop for ICE.
struct IceLoop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

std::expected<IceLoop*, std::string> start_loop() {
  auto* loop = new IceLoop;
  loop->context = g_main_context_new();
  loop->loop = g_main_loop_new(loop->context, FALSE);
  // Not a counted worker: it never ends, and nothing waits for it.
  try {
    std::thread([loop] {
      kivo::sync::set_current_thread_name("kivo-ice");
      // Makes the ICE context this thread's default, so GLib work started here without an explicit
      // context runs on it.
      g_main_context_push_thread_default(loop->context);
      g_main_loop_run(loop->loop);
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the ICE loop: ") + error.what());
  }
  return loop;
}

// Started on first use and kept until the process ends: agents close asynchronously on it,
// and nothing may wait for that on the loop's own thread.
std::expected<IceLoop*, std::string> shared_loop() {
  // The static is initialised once across threads. A failure to start is also kept, so later calls
  // return the same error without retrying.
  static const auto loop = start_loop();
  return loop;
}

}  // namespace

struct IceLink::State {
  IceLoop* loop = nullptr;
  IceConfig config;
  bool controlling = false;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  GSource* silence = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
  bool ready = false;
  bool failed = false;
  // Starts true; write_all clears it before each send and on_writable sets it again.
  bool writable = true;
  std::string lost;  // why the link was given up, once it was
  // Received and not yet read. libnice hands over whatever arrives; a reader that falls this
  // far behind has lost the stream.
  std::deque<std::uint8_t> received;

  // Atomic because check_silence reads it on the loop thread without taking the mutex.
  std::atomic<std::int64_t> last_read_ms{0};

  ~State() {
    if (silence != nullptr) g_source_unref(silence);
  }

  // Only the first reason is kept; later calls just wake the waiters again.
  void give_up(std::string why) {
    std::lock_guard lock(mutex);
    if (lost.empty()) lost = std::move(why);
    changed.notify_all();
  }
};

namespace {

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* s = static_cast<IceLink::State*>(data);
  std::lock_guard lock(s->mutex);
  s->gathered = true;
  s->changed.notify_all();
}

// A failure after the component was ready means a working link was lost. A failure before that is
// only recorded for wait_connected.
void on_state_changed(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* s = static_cast<IceLink::State*>(data);
  bool failed_now = false;
  {
    std::lock_guard lock(s->mutex);
    if (state == NICE_COMPONENT_STATE_READY) s->ready = true;
    if (state == NICE_COMPONENT_STATE_FAILED) {
      failed_now = s->ready;
      s->failed = true;
    }
    s->changed.notify_all();
  }
  // Called after the lock scope ends, because give_up takes the same non-recursive mutex.
  if (failed_now) s->give_up("the path between the devices failed");
}

// The limit on bytes received but not yet read: 64 MiB.
constexpr std::size_t kMaxReceived = 64u << 20;

void on_receive(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer data) {
  auto* s = static_cast<IceLink::State*>(data);
  std::lock_guard lock(s->mutex);
  if (!s->lost.empty()) return;
  // Past the limit the link is marked lost and later data is discarded. Bytes already buffered can
  // still be read; read_some reports the loss once they run out.
  if (s->received.size() + length > kMaxReceived) {
    s->lost = "this device fell too far behind what the other device sends";
  } else {
    s->received.insert(s->received.end(), bytes, bytes + length);
    // The silence clock is stamped when bytes arrive, not when the caller reads them.
    s->last_read_ms = monotonic_ms();
  }
  s->changed.notify_all();
}

void on_writable(NiceAgent*, guint, guint, gpointer data) {
  auto* s = static_cast<IceLink::State*>(data);
  std::lock_guard lock(s->mutex);
  s->writable = true;
  s->changed.notify_all();
}

// Runs every 250 ms. With a silence_limit of 5000 ms, giving up happens between 5000 and about
// 5250 ms after the last arrival. Returning G_SOURCE_REMOVE stops the timer; the source is
// released in ~State.
gboolean check_silence(gpointer data) {
  auto* s = static_cast<IceLink::State*>(data);
  if (monotonic_ms() - s->last_read_ms.load() <= s->config.silence_limit.count()) return G_SOURCE_CONTINUE;
  s->give_up("nothing arrived from the other device for " + std::to_string(s->config.silence_limit.count()) + " ms");
  return G_SOURCE_REMOVE;
}

// What a closing agent keeps alive until the loop has closed it: no callback of its can run
// after that.
struct Closing {
  // Holding the State keeps the raw pointer given to the callbacks valid until the agent is
  // closed.
  std::shared_ptr<IceLink::State> state;
};

// Takes back ownership of the Closing and drops the agent's last reference held here. The State is
// freed at this point if nothing else holds it.
void on_closed(GObject* agent, GAsyncResult*, gpointer data) {
  std::unique_ptr<Closing> closing(static_cast<Closing*>(data));
  g_object_unref(agent);
}

// Runs on the loop thread, scheduled by g_main_context_invoke from the destructor.
gboolean close_agent(gpointer data) {
  auto* closing = static_cast<Closing*>(data);
  nice_agent_close_async(closing->state->agent, on_closed, closing);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<std::shared_ptr<IceLink>, std::string> IceLink::create(const IceConfig& config, bool controlling) {
  auto loop = shared_loop();
  if (!loop) return std::unexpected(loop.error());
  auto state = std::make_shared<State>();
  state->loop = *loop;
  state->config = config;
  state->controlling = controlling;
  State* s = state.get();
  // NICE_AGENT_OPTION_RELIABLE layers pseudo-TCP over the component, giving the ordered byte
  // stream that read_some and write_all rely on.
  s->agent = nice_agent_new_full(s->loop->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_RELIABLE);
  if (s->agent == nullptr) return std::unexpected(std::string("cannot create an ICE agent"));
  // From here on the link owns the agent, also when setting it up fails.
  std::shared_ptr<IceLink> link(new IceLink(state));
  g_object_set(s->agent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  // Port mapping would announce this device on the local network; ICE does without it.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(s->agent), "upnp") != nullptr) {
    g_object_set(s->agent, "upnp", FALSE, nullptr);
  }
  // A relay's allocation already tells this device its reflexive address. Asked as a STUN server
  // as well, the relay's answer would arrive on the socket the allocation uses, be taken for
  // relayed data and dropped, and gathering would wait out the request's retransmissions (about
  // 2 s on each side of every stream).
  const bool stun_is_the_relay = config.stun && config.turn && config.stun->address == config.turn->server.address &&
                                 config.stun->port == config.turn->server.port;
  if (config.stun && !stun_is_the_relay) {
    g_object_set(s->agent, "stun-server", config.stun->address.c_str(), "stun-server-port",
                 static_cast<guint>(config.stun->port), nullptr);
  }
  // Each entry must be a numeric address; a host name ends creation with an error.
  for (const auto& text : config.local_addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) {
      return std::unexpected("not a numeric address for ICE: " + text);
    }
    nice_agent_add_local_address(s->agent, &address);
  }
  // The raw State pointer is the callback data. The destructor disconnects these handlers by that
  // pointer before the State can go away.
  g_signal_connect(s->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), s);
  g_signal_connect(s->agent, "component-state-changed", G_CALLBACK(on_state_changed), s);
  g_signal_connect(s->agent, "reliable-transport-writable", G_CALLBACK(on_writable), s);
  // nice_agent_add_stream returns 0 on failure.
  s->stream = nice_agent_add_stream(s->agent, 1);
  if (s->stream == 0) return std::unexpected(std::string("cannot add an ICE stream"));
  if (config.turn) {
    if (!nice_agent_set_relay_info(s->agent, s->stream, kComponent, config.turn->server.address.c_str(),
                                   config.turn->server.port, config.turn->user.c_str(), config.turn->password.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP)) {
      return std::unexpected("cannot use the TURN server " + config.turn->server.address);
    }
  }
  // Receiving also runs the agent's own STUN traffic: it starts before anything is gathered.
  if (!nice_agent_attach_recv(s->agent, s->stream, kComponent, s->loop->context, on_receive, s)) {
    return std::unexpected(std::string("cannot receive on the ICE stream"));
  }
  return link;
}

// Order matters: give_up wakes blocked readers and writers, the timer and handlers are removed so
// nothing more touches the State from the loop, and only then is the agent's close scheduled.
IceLink::~IceLink() {
  State* s = state_.get();
  s->give_up("the link was closed on this device");
  if (s->silence != nullptr) g_source_destroy(s->silence);
  g_signal_handlers_disconnect_by_data(s->agent, s);
  // Passing null detaches the receive callback, so on_receive no longer writes into the State.
  if (s->stream != 0) nice_agent_attach_recv(s->agent, s->stream, kComponent, s->loop->context, nullptr, nullptr);
  // The agent's sockets belong to the loop: it closes them there.
  g_main_context_invoke(s->loop->context, close_agent, new Closing{state_});
}

// Must follow create and precede sending the description. It blocks until libnice signals that
// gathering is done or the timeout passes.
std::expected<rendezvous::IceDescription, std::string> IceLink::gather(std::chrono::milliseconds timeout) {
  State* s = state_.get();
  if (!nice_agent_gather_candidates(s->agent, s->stream)) {
    return std::unexpected(std::string("cannot gather ICE candidates on this device's addresses"));
  }
  {
    std::unique_lock lock(s->mutex);
    if (!s->changed.wait_for(lock, timeout, [&] { return s->gathered; })) {
      return std::unexpected(std::string("gathering ICE candidates took too long"));
    }
  }
  rendezvous::IceDescription description;
  gchar* ufrag = nullptr;
  gchar* password = nullptr;
  if (!nice_agent_get_local_credentials(s->agent, s->stream, &ufrag, &password)) {
    return std::unexpected(std::string("ICE agent has no credentials"));
  }
  // The credential strings are copied, then freed with g_free as libnice requires.
  description.ufrag = ufrag;
  description.password = password;
  g_free(ufrag);
  g_free(password);
  GSList* candidates = nice_agent_get_local_candidates(s->agent, s->stream, kComponent);
  for (GSList* item = candidates; item != nullptr; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    // With relay_only, every non-relayed candidate is skipped, so this device's own addresses are
    // not offered.
    if (s->config.relay_only && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) continue;
    // The cap counts only candidates that are kept, so skipped ones do not use up places.
    if (description.candidates.size() >= rendezvous::IceDescription::kMaxCandidates) break;
    gchar* line = nice_agent_generate_local_candidate_sdp(s->agent, candidate);
    if (line != nullptr) description.candidates.emplace_back(line);
    g_free(line);
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (description.candidates.empty()) {
    return std::unexpected(std::string(s->config.relay_only ? "the relay gave no candidate (is KIVO_TURN right?)"
                                                            : "this device has no address for ICE"));
  }
  return description;
}

std::expected<void, std::string> IceLink::set_remote(const rendezvous::IceDescription& remote) {
  State* s = state_.get();
  if (!nice_agent_set_remote_credentials(s->agent, s->stream, remote.ufrag.c_str(), remote.password.c_str())) {
    return std::unexpected(std::string("the other device's ICE credentials were refused"));
  }
  GSList* candidates = nullptr;
  for (const auto& line : remote.candidates) {
    // Lines that do not parse are skipped silently; only a list with no usable candidate fails.
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(s->agent, s->stream, line.c_str());
    if (candidate != nullptr) candidates = g_slist_prepend(candidates, candidate);
  }
  // nice_agent_set_remote_candidates is only called when at least one candidate parsed; otherwise
  // the count stays 0 and the call fails.
  const int added =
      candidates != nullptr ? nice_agent_set_remote_candidates(s->agent, s->stream, kComponent, candidates) : 0;
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (added <= 0) return std::unexpected(std::string("the other device offered no usable ICE candidate"));
  return {};
}

std::expected<void, std::string> IceLink::wait_connected(std::chrono::milliseconds timeout) {
  State* s = state_.get();
  std::unique_lock lock(s->mutex);
  // Returns as soon as either flag is set. If the component failed without ever being ready, that
  // is reported as no working path.
  if (!s->changed.wait_for(lock, timeout, [&] { return s->ready || s->failed; })) {
    return std::unexpected(std::string("no network path to the other device was found in time"));
  }
  if (!s->ready) return std::unexpected(std::string("no network path to the other device works"));
  return {};
}

// Returns false while no pair has been selected yet.
bool IceLink::relayed() const {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(state_->agent, state_->stream, kComponent, &local, &remote)) return false;
  return local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
}

// Can be called more than once; only the first call starts the timer.
void IceLink::watch_silence() {
  State* s = state_.get();
  if (s->silence != nullptr) return;
  // Resets the clock to now, so the limit counts from the start of watching rather than from the
  // initial 0, which would give up at the first check.
  s->last_read_ms = monotonic_ms();
  s->silence = g_timeout_source_new(static_cast<guint>(kSilenceCheck.count()));
  // The source is destroyed before the state goes away.
  g_source_set_callback(s->silence, check_silence, s, nullptr);
  g_source_attach(s->silence, s->loop->context);
}

std::expected<std::size_t, LinkError> IceLink::read_some(std::span<std::uint8_t> out) {
  State* s = state_.get();
  std::unique_lock lock(s->mutex);
  // Waits with no timeout. Buffered data is returned before a loss is reported.
  s->changed.wait(lock, [&] { return !s->received.empty() || !s->lost.empty(); });
  if (s->received.empty()) return std::unexpected(LinkError{LinkError::Kind::Lost, s->lost});
  const std::size_t n = std::min(out.size(), s->received.size());
  std::copy_n(s->received.begin(), n, out.begin());
  s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// The loss is checked at the top of each pass, so a write fails as soon as the link is given up,
// even partway through the buffer.
std::expected<void, LinkError> IceLink::write_all(std::span<const std::uint8_t> bytes) {
  State* s = state_.get();
  while (!bytes.empty()) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->lost.empty()) return std::unexpected(LinkError{LinkError::Kind::Lost, s->lost});
      // Cleared before sending, so a signal that comes before the wait below still counts.
      s->writable = false;
    }
    const gint sent = nice_agent_send(s->agent, s->stream, kComponent, static_cast<guint>(bytes.size()),
                                      reinterpret_cast<const gchar*>(bytes.data()));
    // A send may take only part of the buffer. A result of 0 or less is treated as a full window
    // and waited out.
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    // The pseudo-TCP window is full: wait until it takes more.
    std::unique_lock lock(s->mutex);
    // The wait is bounded by 250 ms, so even if no writable signal arrives, the send is retried.
    s->changed.wait_for(lock, kSilenceCheck, [&] { return s->writable || !s->lost.empty(); });
  }
  return {};
}

// Only marks the link lost: reads fail once buffered bytes are drained, and writes fail. The agent
// stays open until the link is destroyed.
void IceLink::shutdown() { state_->give_up("the stream was closed on this device"); }

}  // namespace kivo::p2p
