#include "kivo/p2p/share_host.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "kivo/base/log.h"
#include "kivo/p2p/rendezvous.h"
#include "kivo/sync/thread.h"

namespace kivo::p2p {
namespace {

constexpr std::string_view kShareLog = "kivo::share";

}  // namespace

struct ShareHost::State {
  ReachConfig config;
  std::shared_ptr<const DeviceIdentity> identity;
  Accept accept;
  std::atomic<int> pending{0};
  // Sessions answered lately: a viewer repeats its offer until the answer arrives, and one
  // attempt must not become two streams.
  // A repeated offer gets the same answer again, which the broker may have lost.
  struct Answered {
    EndpointId viewer;
    rendezvous::SessionId session;
    std::string answer;  // empty until gathered
  };
  std::mutex sessions_mutex;
  std::deque<Answered> answered;

  bool first_offer(const rendezvous::Envelope& offer) {
    std::string again;
    {
      std::lock_guard lock(sessions_mutex);
      const auto it = std::find_if(answered.begin(), answered.end(), [&](const Answered& a) {
        return a.viewer == offer.sender && a.session == offer.session;
      });
      if (it == answered.end()) {
        if (answered.size() >= 256) answered.pop_front();
        answered.push_back({offer.sender, offer.session, {}});
        return true;
      }
      again = it->answer;
    }
    if (auto client = rendezvous(); client && !again.empty()) {
      (void)client->send(rendezvous::Kind::Answer, offer.sender, offer.session, again);
    }
    return false;
  }

  void remember_answer(const rendezvous::Envelope& offer, const std::string& answer) {
    std::lock_guard lock(sessions_mutex);
    for (auto& a : answered) {
      if (a.viewer == offer.sender && a.session == offer.session) a.answer = answer;
    }
  }
  std::mutex mutex;
  std::shared_ptr<RendezvousClient> client;

  std::shared_ptr<RendezvousClient> rendezvous() {
    std::lock_guard lock(mutex);
    return client;
  }

  void answer(const rendezvous::Envelope& offer) {
    struct Done {
      std::atomic<int>& pending;
      ~Done() { --pending; }
    } done{pending};
    const std::string who = offer.sender.to_string();
    auto remote = rendezvous::parse_ice_description(offer.payload);
    if (!remote) return log_warn(kShareLog, "offer from " + who + " is not usable: " + remote.error());
    auto link = IceLink::create(config.ice, false);
    if (!link) return log_warn(kShareLog, "cannot answer " + who + ": " + link.error());
    auto local = (*link)->gather(kIceGatherWait);
    if (!local) return log_warn(kShareLog, "cannot answer " + who + ": " + local.error());
    if (auto set = (*link)->set_remote(*remote); !set) {
      return log_warn(kShareLog, "offer from " + who + " is not usable: " + set.error());
    }
    auto rendezvous = this->rendezvous();
    if (!rendezvous) return;
    const std::string answer = rendezvous::format(*local);
    remember_answer(offer, answer);
    if (auto sent = rendezvous->send(rendezvous::Kind::Answer, offer.sender, offer.session, answer); !sent) {
      return log_warn(kShareLog, "cannot answer " + who + ": " + sent.error());
    }
    if (auto connected = (*link)->wait_connected(config.connect_timeout); !connected) {
      return log_warn(kShareLog, "no path to " + who + ": " + connected.error());
    }
    (*link)->watch_silence();
    auto channel = secure::SecureChannel::as_sharer(*link, *identity, offer.sender, offer.session);
    if (!channel) return log_warn(kShareLog, "handshake with " + who + " failed: " + channel.error().text);
    log_info(kShareLog, who + " connected over a " + ((*link)->relayed() ? "relayed" : "direct") + " path");
    accept(IncomingStream{offer.sender, *link, std::move(*channel)});
  }
};

ShareHost::ShareHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<ShareHost>, std::string> ShareHost::start(const ReachConfig& config,
                                                                        std::shared_ptr<const DeviceIdentity> identity,
                                                                        Accept accept) {
  auto state = std::make_shared<State>();
  state->config = config;
  state->identity = identity;
  state->accept = std::move(accept);
  std::weak_ptr<State> weak = state;
  auto client = RendezvousClient::start(config.rendezvous, identity, [weak](const rendezvous::Envelope& envelope) {
    auto s = weak.lock();
    if (!s || envelope.kind != rendezvous::Kind::Offer || !s->first_offer(envelope)) return;
    if (s->pending.fetch_add(1) >= kMaxPending) {
      --s->pending;
      return log_warn(kShareLog, "too many offers at once; one from " + envelope.sender.to_string() + " was dropped");
    }
    auto started = kivo::sync::spawn_detached("kivo-share-in", [s, envelope] { s->answer(envelope); });
    if (!started) {
      --s->pending;
      log_warn(kShareLog, "cannot answer an offer: " + started.error());
    }
  });
  if (!client) return std::unexpected(client.error());
  {
    std::lock_guard lock(state->mutex);
    state->client = std::move(*client);
  }
  return std::unique_ptr<ShareHost>(new ShareHost(std::move(state)));
}

ShareHost::~ShareHost() {
  // The state may outlive this object on the threads answering offers; the client goes now (or
  // with the last of those threads), and never on its own network thread.
  std::shared_ptr<RendezvousClient> client;
  {
    std::lock_guard lock(state_->mutex);
    client.swap(state_->client);
  }
}

std::expected<void, std::string> ShareHost::wait_ready(std::chrono::milliseconds timeout) {
  return state_->rendezvous()->wait_ready(timeout);
}

std::uint64_t ShareHost::dropped() const { return state_->rendezvous()->dropped(); }

}  // namespace kivo::p2p
