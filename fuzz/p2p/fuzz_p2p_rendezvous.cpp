// Messages from the rendezvous broker, which anyone may publish to: a message is accepted only
// with its sender's signature and only once, and an ICE description that parses formats back
// to one that parses the same.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fixed_devices.h"
#include "kivo/base/log.h"
#include "kivo/p2p/rendezvous_message.h"

namespace {

using namespace kivo::p2p;

// The receiving device is the sharer; the seeds were made at this time.
const EndpointId& me() { return fixed::device(2).endpoint(); }
constexpr std::uint64_t kNow = 1'800'000'000'000;

void check_description(std::string_view text) {
  auto parsed = rendezvous::parse_ice_description(text);
  if (!parsed) return;
  auto again = rendezvous::parse_ice_description(rendezvous::format(*parsed));
  if (!again || again->ufrag != parsed->ufrag || again->password != parsed->password ||
      again->candidates != parsed->candidates) {
    kivo::fatal("an ICE description does not survive formatting");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::span(data, size);
  rendezvous::ReplayGuard guard;
  auto opened = rendezvous::open(bytes, me(), kNow, guard);
  if (opened) {
    if (opened->payload.size() > rendezvous::kMaxPayloadBytes) kivo::fatal("payload past its bound");
    if (rendezvous::open(bytes, me(), kNow, guard).error() != rendezvous::Drop::Replayed) {
      kivo::fatal("an accepted message was accepted twice");
    }
    check_description(opened->payload);
  }
  check_description(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
