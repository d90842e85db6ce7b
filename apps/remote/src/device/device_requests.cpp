/*
 * Keeps the stream-number counter and the request queue in one shared State, so every copy of a
 * DeviceRequests draws from the same counter and pushes into the same queue.
 */
#include "device/device_requests.h"

#include <limits>

namespace remote::device {

DeviceRequests::DeviceRequests() : state_(std::make_shared<State>()) {}

std::uint64_t DeviceRequests::take_stream_number() {
  const std::uint64_t number = state_->next_stream;
  // Stopping at the maximum keeps the counter from wrapping to 0; from then on every call hands
  // out the maximum again.
  if (number != std::numeric_limits<std::uint64_t>::max()) ++state_->next_stream;
  return number;
}

void DeviceRequests::push(kivo::p2p::DeviceStreamRequest request) { state_->queue.push_back(std::move(request)); }

std::vector<kivo::p2p::DeviceStreamRequest> DeviceRequests::take() {
  std::vector<kivo::p2p::DeviceStreamRequest> taken;
  taken.swap(state_->queue);
  return taken;
}

std::size_t DeviceRequests::queued() const { return state_->queue.size(); }

void DeviceRequests::set_next_stream_number(std::uint64_t next) { state_->next_stream = next; }

}  // namespace remote::device
