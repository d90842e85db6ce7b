#pragma once
// The application's end of the device-stream requests: the stream-number counter and the queue
// the framework's service takes from in every turn of the window loop. A handle: copies share one
// counter and one queue, so a device session can still close its stream when it is dropped.
// UI thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "kivo/p2p/device_stream.h"

namespace remote::device {

class DeviceRequests {
 public:
  DeviceRequests();

  // The next stream number: 1 first, then one more each time, staying at 2^64−1 once reached.
  std::uint64_t take_stream_number();
  void push(kivo::p2p::DeviceStreamRequest request);
  // Every queued request, oldest first; the queue is left empty.
  std::vector<kivo::p2p::DeviceStreamRequest> take();
  std::size_t queued() const;

  // Sets the counter, for tests of its end.
  void set_next_stream_number(std::uint64_t next);

 private:
  struct State {
    std::uint64_t next_stream = 1;
    std::vector<kivo::p2p::DeviceStreamRequest> queue;
  };
  std::shared_ptr<State> state_;
};

}  // namespace remote::device
