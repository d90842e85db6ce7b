/*
 * Connects a device to an MQTT broker used as a rendezvous: it parses the broker address,
 * subscribes to the device's own topic, and publishes sealed messages to other devices' topics.
 * start builds a heap State whose address is handed to libmosquitto as callback data. The
 * callbacks run on the library's network thread and update ready, subscription and last_failure
 * under State::mutex, signalling changed so that wait_ready can return. Incoming messages pass
 * through rendezvous::open with the shared ReplayGuard before reaching the handler, and rejected
 * ones only bump the dropped counter. The destructor stops that thread before the State is freed.
 */
#include "kivo/p2p/rendezvous.h"

#include <mosquitto.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "kivo/base/log.h"

namespace kivo::p2p {
namespace {

constexpr std::string_view kRendezvousLog = "kivo::rendezvous";
constexpr int kKeepAliveSeconds = 10;
constexpr int kQos = 1;

// mosquitto_lib_init runs once per process however many clients start, even when they start from
// several threads at once.
void ensure_mosquitto() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Accepts only a whole decimal number from 1 to 65535: "8883" gives 8883, while "", "0", "70000"
// and "8883/x" (text left after the digits) are refused.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::unexpected("not a port number: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// A host containing ':' is taken to be IPv6 and bracketed so the port stays separable: host "::1"
// with port 1883 gives "[::1]:1883".
std::string RendezvousAddress::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<RendezvousAddress, std::string> parse_rendezvous_address(std::string_view text) {
  RendezvousAddress address;
  const std::string whole(text);
  if (text.starts_with("mqtts://")) {
    address.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("mqtt://")) {
    text.remove_prefix(7);
  }
  // The last '@' ends the credentials, so a password may itself contain '@'. The first ':' inside
  // them splits user from password, so the password may contain ':'. A password is set only when
  // that ':' is present.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const auto colon = credentials.find(':');
    address.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) address.password = std::string(credentials.substr(colon + 1));
    if (address.user.empty()) return std::unexpected("KIVO_RENDEZVOUS names an empty broker user: " + whole);
    text.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  // A bracketed host must be followed directly by "]:port", and the brackets are not kept in host.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected("KIVO_RENDEZVOUS must be host:port: " + whole);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last ':' is the separator, so "::1:1883" splits as host "::1" and port 1883.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("KIVO_RENDEZVOUS must be host:port: " + whole);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // A host with '/' or a space is refused, which catches inputs that carry a path.
  if (host.empty() || host.find_first_of("/ ") != std::string_view::npos) {
    return std::unexpected("KIVO_RENDEZVOUS names no host: " + whole);
  }
  auto number = parse_port(port);
  if (!number) return std::unexpected("KIVO_RENDEZVOUS has " + number.error());
  address.host = std::string(host);
  address.port = *number;
  return address;
}

// Owned by the RendezvousClient and reached by every callback through the userdata pointer; topic
// is this device's own inbox. mutex guards ready, subscription, last_failure and guard, while
// dropped is atomic so dropped() can read it without the lock.
struct RendezvousClient::State {
  mosquitto* client = nullptr;
  std::shared_ptr<const DeviceIdentity> identity;
  Handler handler;
  std::string topic;

  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  // Message id of the pending SUBSCRIBE. ready is set only when the SUBACK carrying this id
  // arrives.
  int subscription = -1;
  // Returned by wait_ready on timeout. It keeps this text until a callback or start records a real
  // failure.
  std::string last_failure = "not connected yet";
  rendezvous::ReplayGuard guard;
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

// Runs on each connection and reconnection. The client is created with clean_session set, so the
// broker keeps no subscription across reconnects and it is requested again here. Readiness waits
// for the SUBACK in on_subscribe and is not set here.
void on_connect(mosquitto* client, void* data, int rc) {
  auto* s = static_cast<RendezvousClient::State*>(data);
  if (rc != 0) {
    std::lock_guard lock(s->mutex);
    s->last_failure = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
    s->changed.notify_all();
    return;
  }
  int mid = 0;
  const int subscribed = mosquitto_subscribe(client, &mid, s->topic.c_str(), kQos);
  std::lock_guard lock(s->mutex);
  if (subscribed != MOSQ_ERR_SUCCESS) {
    s->last_failure = std::string("cannot subscribe: ") + mosquitto_strerror(subscribed);
  } else {
    s->subscription = mid;
  }
}

void on_subscribe(mosquitto*, void* data, int mid, int, const int*) {
  auto* s = static_cast<RendezvousClient::State*>(data);
  std::lock_guard lock(s->mutex);
  // A SUBACK for any other id leaves ready unchanged, but waiters are woken either way and
  // re-check their predicate.
  if (mid == s->subscription) s->ready = true;
  s->changed.notify_all();
}

// An rc of 0 means this client asked for the disconnect, so the earlier failure text is kept; any
// other rc records a lost connection.
void on_disconnect(mosquitto*, void* data, int rc) {
  auto* s = static_cast<RendezvousClient::State*>(data);
  std::lock_guard lock(s->mutex);
  s->ready = false;
  if (rc != 0) s->last_failure = "the connection to the broker was lost";
  s->changed.notify_all();
}

void on_log(mosquitto*, void* data, int level, const char* text) {
  auto* s = static_cast<RendezvousClient::State*>(data);
  // Connection failures are only logged by the library: keep the latest for the user.
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0) {
    std::lock_guard lock(s->mutex);
    s->last_failure = text;
  }
}

// Runs on the network thread. open is called under the mutex because it updates the shared
// ReplayGuard. The handler is called only after the lock is released, so it never runs while
// holding State::mutex.
void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  auto* s = static_cast<RendezvousClient::State*>(data);
  // A negative length from the library is treated as nothing to read.
  if (message->payloadlen < 0) return;
  const std::span bytes(static_cast<const std::uint8_t*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen));
  std::expected<rendezvous::Envelope, rendezvous::Drop> envelope;
  {
    std::lock_guard lock(s->mutex);
    envelope = rendezvous::open(bytes, s->identity->endpoint(), rendezvous::now_ms(), s->guard);
  }
  if (!envelope) {
    ++s->dropped;
    log_info(kRendezvousLog, "dropped a " + std::string(rendezvous::describe(envelope.error())));
    return;
  }
  s->handler(*envelope);
}

}  // namespace

RendezvousClient::RendezvousClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

// identity must be non-null, because it is dereferenced at once to derive the subscription topic.
std::expected<std::unique_ptr<RendezvousClient>, std::string> RendezvousClient::start(
    const RendezvousAddress& address, std::shared_ptr<const DeviceIdentity> identity, Handler handler) {
  ensure_mosquitto();
  auto state = std::make_unique<State>();
  state->identity = std::move(identity);
  state->handler = std::move(handler);
  state->topic = rendezvous::topic_for(state->identity->endpoint());
  State* s = state.get();
  // No client id is given and clean_session is true, so the library picks an id; s becomes the
  // userdata passed to every callback.
  s->client = mosquitto_new(nullptr, true, s);
  if (s->client == nullptr) return std::unexpected(std::string("cannot create an MQTT client"));
  // Wrapping the handle now means every later error return runs the destructor, which disconnects,
  // stops the thread and destroys the mosquitto client.
  std::unique_ptr<RendezvousClient> client(new RendezvousClient(std::move(state)));
  mosquitto_int_option(s->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(s->client, on_connect);
  mosquitto_subscribe_callback_set(s->client, on_subscribe);
  mosquitto_disconnect_callback_set(s->client, on_disconnect);
  mosquitto_message_callback_set(s->client, on_message);
  mosquitto_log_callback_set(s->client, on_log);
  // Reconnect attempts wait 1 s at first, growing up to at most 4 s between attempts.
  mosquitto_reconnect_delay_set(s->client, 1, 4, true);
  if (!address.user.empty()) {
    mosquitto_username_pw_set(s->client, address.user.c_str(),
                              address.password.empty() ? nullptr : address.password.c_str());
  }
  // With a CA file, certificates are checked against that file; otherwise they are checked against
  // the system certificate directory.
  if (address.tls) {
    const char* ca_file = address.ca_file ? address.ca_file->c_str() : nullptr;
    const int tls = mosquitto_tls_set(s->client, ca_file, ca_file != nullptr ? nullptr : "/etc/ssl/certs", nullptr,
                                      nullptr, nullptr);
    if (tls != MOSQ_ERR_SUCCESS) {
      return std::unexpected(std::string("cannot set up TLS for the rendezvous: ") + mosquitto_strerror(tls));
    }
  }
  const int connected = mosquitto_connect_async(s->client, address.host.c_str(), address.port, kKeepAliveSeconds);
  // Only an invalid-argument result is fatal. Other immediate failures are recorded for wait_ready
  // and left to the network thread's reconnects.
  if (connected == MOSQ_ERR_INVAL) {
    return std::unexpected("cannot reach the rendezvous at " + address.display() + ": " +
                           mosquitto_strerror(connected));
  }
  if (connected != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(s->mutex);
    s->last_failure = mosquitto_strerror(connected);
  }
  // A first attempt that failed at once is retried by the network thread like any other.
  if (const int loop = mosquitto_loop_start(s->client); loop != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("cannot start the rendezvous thread: ") + mosquitto_strerror(loop));
  }
  return client;
}

// mosquitto_loop_stop ends and joins the network thread before the handle is destroyed. state_ is
// freed only after this body, so no callback can reach a freed State.
RendezvousClient::~RendezvousClient() {
  mosquitto_disconnect(state_->client);
  mosquitto_loop_stop(state_->client, true);
  mosquitto_destroy(state_->client);
}

// The predicate form copes with spurious wakeups and returns at once if the client is already
// ready. On timeout it returns the newest failure text.
std::expected<void, std::string> RendezvousClient::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (state_->changed.wait_for(lock, timeout, [&] { return state_->ready; })) return {};
  return std::unexpected(state_->last_failure);
}

// Seals with this device's identity and publishes to the recipient's own topic with QoS 1, not
// retained. Success means the library accepted the message, not that the recipient got it.
std::expected<void, std::string> RendezvousClient::send(rendezvous::Kind kind, const EndpointId& recipient,
                                                        const rendezvous::SessionId& session,
                                                        std::string_view payload) {
  auto bytes = rendezvous::seal(*state_->identity, kind, recipient, session, payload);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string topic = rendezvous::topic_for(recipient);
  const int published = mosquitto_publish(state_->client, nullptr, topic.c_str(), static_cast<int>(bytes->size()),
                                          bytes->data(), kQos, false);
  if (published != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("cannot publish to the rendezvous: ") + mosquitto_strerror(published));
  }
  return {};
}

// Count of inbound messages refused by open since start.
std::uint64_t RendezvousClient::dropped() const { return state_->dropped.load(); }

}  // namespace kivo::p2p
