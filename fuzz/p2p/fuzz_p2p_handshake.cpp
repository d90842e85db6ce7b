// A hostile peer in the secure channel's handshake, on either side: whatever it sends — framed
// or not, near-valid or not — the handshake never accepts it without the right signature, and
// the framing never reads past its bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo/base/log.h"
#include "fixed_devices.h"
#include "kivo/p2p/secure_channel.h"

namespace {

using namespace kivo::p2p;

using fixed::device;

// The bytes of one side of a stream, served in whatever pieces they were given.
class Replay final : public ByteStream {
 public:
  explicit Replay(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, LinkError> read_some(std::span<std::uint8_t> out) override {
    if (bytes_.empty()) return std::unexpected(LinkError{LinkError::Kind::Closed, "end"});
    const std::size_t n = std::min({out.size(), bytes_.size(), std::size_t{7}});
    std::copy_n(bytes_.begin(), n, out.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::expected<void, LinkError> write_all(std::span<const std::uint8_t>) override { return {}; }
  void shutdown() override {}

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  rendezvous::SessionId session{};
  session.fill(5);
  const auto input = std::span(data + 1, size - 1);
  const DeviceIdentity& viewer = device(1);
  const DeviceIdentity& sharer = device(2);
  switch (data[0] % 4) {
    case 0: {
      // The peer's reply to a viewer, as raw bytes on the stream.
      auto stream = std::make_shared<Replay>(input);
      if (secure::SecureChannel::as_viewer(stream, viewer, sharer.endpoint(), session)) {
        kivo::fatal("a viewer accepted a sharer without its signature");
      }
      break;
    }
    case 1: {
      auto stream = std::make_shared<Replay>(input);
      if (secure::SecureChannel::as_sharer(stream, sharer, viewer.endpoint(), session)) {
        kivo::fatal("a sharer accepted a viewer without its signature");
      }
      break;
    }
    case 2: {
      // A viewer's genuine hello changed by the input, then the input's finish.
      secure::ViewerHandshake genuine(viewer, sharer.endpoint(), session);
      std::vector<std::uint8_t> hello = genuine.hello_body();
      const std::size_t mask = std::min(input.size(), hello.size());
      for (std::size_t i = 0; i < mask; ++i) hello[i] ^= input[i];
      secure::SharerHandshake handshake(sharer, viewer.endpoint(), session);
      if (!handshake.on_viewer_hello(hello)) break;
      if (handshake.on_viewer_finish(input.subspan(mask))) kivo::fatal("a forged viewer finish was accepted");
      break;
    }
    default: {
      secure::ViewerHandshake handshake(viewer, sharer.endpoint(), session);
      if (handshake.on_sharer_hello(input)) kivo::fatal("a forged sharer hello was accepted");
      break;
    }
  }
  return 0;
}
