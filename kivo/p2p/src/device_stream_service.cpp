/*
 * Connects a DeviceStreamClient to one backend chosen from the environment: a local stream host
 * socket, a reach configuration, or a backend that answers every open with an Ended event. On each
 * turn, requests the client has queued are passed to the backend. Replies the backend gives at
 * once collect in now_, while events it sends later travel through a bounded channel whose
 * EventPort wakes the loop. A turn delivers at most kEventsPerTurn channel events before asking to
 * be woken again.
 */
#include "kivo/p2p/device_stream_service.h"

#include <cstdlib>
#include <string>

#include "kivo/p2p/local_stream_host.h"
#include "kivo/p2p/reach_backend.h"

namespace kivo::p2p {
namespace {

// Events delivered in one turn before the loop is woken for another, so a busy stream never
// keeps the UI thread from painting.
constexpr std::size_t kEventsPerTurn = 256;

class RefusingBackend final : public DeviceStreamBackend {
 public:
  explicit RefusingBackend(std::string text) : text_(std::move(text)) {}
  // Only Open gets an answer. Other requests name streams this backend never started, so they are
  // dropped.
  void handle(const DeviceStreamRequest& request, std::vector<DeviceStreamEvent>& now) override {
    if (const auto* open = std::get_if<device_request::Open>(&request)) {
      now.push_back({open->stream, device_event::Ended{EndCause::Other, text_}});
    }
  }

 private:
  std::string text_;
};

}  // namespace

// Returns false, without waking the loop, when the channel does not take the event.
bool EventPort::post(DeviceStreamEvent event) {
  if (!sender_.send(std::move(event))) return false;
  if (waker_) waker_();
  return true;
}

std::unique_ptr<DeviceStreamBackend> unconfigured_backend() {
  return refusing_backend(std::string(kNoStreamHostConfigured));
}

std::unique_ptr<DeviceStreamBackend> refusing_backend(std::string text) {
  return std::make_unique<RefusingBackend>(std::move(text));
}

DeviceStreamService::DeviceStreamService(DeviceStreamClient& client, std::function<void()> waker,
                                         const BackendFactory& make_backend)
    : client_(client), waker_(std::move(waker)) {
  auto [sender, receiver] = kivo::sync::channel<DeviceStreamEvent>(kEventQueueCapacity);
  events_ = std::move(receiver);
  backend_ = make_backend(EventPort(std::move(sender), waker_));
  // A factory may return null; the service then refuses streams as unconfigured instead of holding
  // no backend.
  if (!backend_) backend_ = unconfigured_backend();
}

std::unique_ptr<DeviceStreamService> DeviceStreamService::from_environment(DeviceStreamClient& client,
                                                                           std::function<void()> waker) {
  // A set, non-empty socket variable takes precedence. The reach configuration is only consulted
  // when the variable is unset or empty.
  const char* socket = std::getenv(std::string(kLocalStreamHostVariable).c_str());
  if (socket == nullptr || socket[0] == '\0') {
    auto reach = reach_config_from_environment();
    // A reach configuration that cannot be read does not fail construction. It becomes a backend
    // that refuses each open with the configuration's error text.
    if (!reach) {
      return std::make_unique<DeviceStreamService>(
          client, std::move(waker), [text = reach.error()](EventPort) { return refusing_backend(text); });
    }
    if (*reach) {
      return std::make_unique<DeviceStreamService>(client, std::move(waker), [config = **reach](EventPort port) {
        return reach_backend(config, std::move(port));
      });
    }
    return std::make_unique<DeviceStreamService>(client, std::move(waker),
                                                 [](EventPort) { return unconfigured_backend(); });
  }
  std::filesystem::path path(socket);
  return std::make_unique<DeviceStreamService>(
      client, std::move(waker), [path](EventPort port) { return local_stream_host_backend(path, std::move(port)); });
}

DeviceStreamService::~DeviceStreamService() {
  // The backend, which may hold the EventPort, is destroyed before the receiving end it posts
  // into.
  backend_.reset();
  events_ = {};
}

void DeviceStreamService::pass_requests() {
  for (const DeviceStreamRequest& request : client_.take_device_stream_requests()) backend_->handle(request, now_);
}

// Passes requests first, so the backend's immediate replies go out in the same turn. It then
// delivers those replies and the channel events, and finally passes any requests the deliveries
// caused.
void DeviceStreamService::turn() {
  pass_requests();
  std::vector<DeviceStreamEvent> now;
  // Swapping gives the loop its own vector, so replies produced while delivering land in a fresh
  // now_ instead of the vector being iterated.
  now.swap(now_);
  for (const DeviceStreamEvent& event : now) client_.deliver_device_stream_event(event);
  std::size_t delivered = 0;
  while (delivered < kEventsPerTurn) {
    auto event = events_.try_recv();
    if (!event) break;
    client_.deliver_device_stream_event(*event);
    ++delivered;
  }
  // Reaching the cap means more events may be waiting, so another turn is requested.
  if (delivered == kEventsPerTurn && waker_) waker_();
  pass_requests();
  // Refusals of requests the deliveries caused are delivered in the next turn.
  if (!now_.empty() && waker_) waker_();
}

}  // namespace kivo::p2p
