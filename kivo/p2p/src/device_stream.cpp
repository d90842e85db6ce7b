/*
 * Gives the stream number carried by any device-stream request, whatever its kind.
 */
#include "kivo/p2p/device_stream.h"

namespace kivo::p2p {

std::uint64_t stream_of(const DeviceStreamRequest& request) {
  return std::visit([](const auto& r) { return r.stream; }, request);
}

}  // namespace kivo::p2p
