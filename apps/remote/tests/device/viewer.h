#pragma once
// What an application does for the device-stream service, played by a test: it owns the request
// queue and the one device session, hands every event to it, and turns the loop as the UI
// thread would, woken by the service's backends and the decode thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_session.h"
#include "kivo/callstream/annexb.h"
#include "kivo/p2p/device_stream_service.h"

namespace remote::device::testing {

namespace p2p = kivo::p2p;

// What an application does for the service: it owns the request queue and the one session, and
// hands every event to it. The test is its UI thread, woken by the service's backends.
class Viewer final : public p2p::DeviceStreamClient {
 public:
  std::vector<p2p::DeviceStreamRequest> take_device_stream_requests() override { return requests.take(); }
  void deliver_device_stream_event(const p2p::DeviceStreamEvent& event) override {
    kinds.push_back(event.kind.index());
    if (const auto* frame = std::get_if<p2p::device_event::Frame>(&event.kind)) {
      if (kivo::callstream::is_key_frame(frame->bytes)) ++key_frames;
      frame_bytes += frame->bytes.size();
    }
    if (session) session->deliver(event);
  }

  // Starts the device session for `host`, as the application's session start does.
  bool open(std::string_view host) {
    auto started = DeviceSession::start(host, requests, waker());
    if (started) session.emplace(std::move(*started));
    return started.has_value();
  }

  // The waker the service and the decode thread call from their threads, which may outlive the
  // viewer: it holds only the shared wake state.
  std::function<void()> waker() {
    return [wake = wake_] {
      std::lock_guard lock(wake->mutex);
      wake->woken = true;
      wake->ready.notify_one();
    };
  }

  // Turns the loop (the service's turn, then whatever `condition` looks at) until `condition`
  // holds; each turn waits for a wake-up, at most 100 ms.
  template <class Condition>
  bool run_until(p2p::DeviceStreamService& service, Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      service.turn();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(wake_->mutex);
      wake_->ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return wake_->woken; });
      wake_->woken = false;
    }
  }

  std::string status_text() const {
    if (const auto* failed = std::get_if<session::Failed>(&session->status())) return failed->text;
    return std::holds_alternative<session::Connected>(session->status()) ? "connected" : "connecting";
  }

  DeviceRequests requests;
  std::optional<DeviceSession> session;
  std::vector<std::size_t> kinds;
  int key_frames = 0;
  // Encoded bytes of every frame received.
  std::size_t frame_bytes = 0;

 private:
  struct Wake {
    std::mutex mutex;
    std::condition_variable ready;
    bool woken = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

}  // namespace remote::device::testing
