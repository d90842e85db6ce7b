#pragma once
// The framework's device-stream service. An application that opens workspace streams from
// other devices implements DeviceStreamClient on its application object; the launch code finds
// it there and runs a service for it on the UI thread. In every turn of the window loop the
// service takes the application's queued requests and hands them to its backend, and delivers
// the events that arrived since. Backends run their transports on threads of their own and wake
// the loop when an event is waiting; nothing polls or ticks while nothing happens.

#include <cstddef>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "kivo/p2p/device_stream.h"
#include "kivo/sync/channel.h"

namespace kivo::p2p {

class DeviceStreamClient {
 public:
  virtual ~DeviceStreamClient() = default;
  // Every request queued since the last call, oldest first; the queue is left empty.
  virtual std::vector<DeviceStreamRequest> take_device_stream_requests() = 0;
  // One event of a stream the application opened, on the UI thread.
  virtual void deliver_device_stream_event(const DeviceStreamEvent& event) = 0;
};

// The text of the event that ends every stream when no backend is configured.
inline constexpr std::string_view kNoStreamHostConfigured =
    "No rendezvous is configured for reaching devices: set KIVO_RENDEZVOUS to the host:port of the MQTT broker "
    "the devices meet at";

// The environment variable naming a local stream host's socket.
inline constexpr std::string_view kLocalStreamHostVariable = "KIVO_LOCAL_STREAM_HOST";

// How a backend's threads hand events to the UI thread: a bounded queue and the loop's wake-up.
class EventPort {
 public:
  EventPort(kivo::sync::Sender<DeviceStreamEvent> sender, std::function<void()> waker)
      : sender_(std::move(sender)), waker_(std::move(waker)) {}
  // Queues the event and wakes the loop; waits while the queue is full, so a transport that
  // outruns the screen is held back instead of queueing without bound. False once the service
  // is gone.
  bool post(DeviceStreamEvent event);
  // Another port onto the same queue, for another thread.
  EventPort clone() const { return EventPort(sender_.clone(), waker_); }

 private:
  kivo::sync::Sender<DeviceStreamEvent> sender_;
  std::function<void()> waker_;
};

// What carries the streams: the local stream host, and later the network.
class DeviceStreamBackend {
 public:
  virtual ~DeviceStreamBackend() = default;
  // Takes one request on the UI thread, without blocking. Events known at once (a refusal) go
  // into `now` and are delivered in the same turn; later ones come through the backend's port.
  virtual void handle(const DeviceStreamRequest& request, std::vector<DeviceStreamEvent>& now) = 0;
};

using BackendFactory = std::function<std::unique_ptr<DeviceStreamBackend>(EventPort)>;

// Ends every stream it is asked to open with kNoStreamHostConfigured.
std::unique_ptr<DeviceStreamBackend> unconfigured_backend();
// Ends every stream it is asked to open with `text` (a configuration that cannot be used).
std::unique_ptr<DeviceStreamBackend> refusing_backend(std::string text);

class DeviceStreamService {
 public:
  // Events waiting for the UI thread before backends are held back.
  static constexpr std::size_t kEventQueueCapacity = 64;

  // `waker` wakes the UI thread's loop; callable from any thread.
  DeviceStreamService(DeviceStreamClient& client, std::function<void()> waker, const BackendFactory& make_backend);
  // The backend named by the environment: a local stream host when KIVO_LOCAL_STREAM_HOST is
  // set, else the network when KIVO_RENDEZVOUS is (reach_config.h), otherwise the unconfigured
  // one.
  static std::unique_ptr<DeviceStreamService> from_environment(DeviceStreamClient& client,
                                                               std::function<void()> waker);
  // Closes every stream (the backend goes first), then the event queue.
  ~DeviceStreamService();
  DeviceStreamService(const DeviceStreamService&) = delete;
  DeviceStreamService& operator=(const DeviceStreamService&) = delete;

  // One turn of the UI loop: hands the client's requests to the backend, delivers the events
  // that arrived, then hands over the requests those events caused.
  void turn();

 private:
  void pass_requests();

  DeviceStreamClient& client_;
  std::function<void()> waker_;
  kivo::sync::Receiver<DeviceStreamEvent> events_;
  std::vector<DeviceStreamEvent> now_;
  std::unique_ptr<DeviceStreamBackend> backend_;
};

}  // namespace kivo::p2p
