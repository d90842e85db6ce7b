// The secure channel and the rendezvous checks: what each costs the devices per frame, per
// stream and per message.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <thread>

#include "fixed_devices.h"
#include "kivo/p2p/secure_channel.h"

namespace {

using namespace kivo::p2p;

using fixed::device;

struct Pair {
  std::unique_ptr<secure::SecureChannel> viewer;
  std::unique_ptr<secure::SecureChannel> sharer;
};

Pair connect() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  auto a = std::make_shared<SocketStream>(kivo::UniqueFd(fds[0]));
  auto b = std::make_shared<SocketStream>(kivo::UniqueFd(fds[1]));
  rendezvous::SessionId session{};
  Pair pair;
  std::thread sharer(
      [&] { pair.sharer = std::move(*secure::SecureChannel::as_sharer(b, device(2), device(1).endpoint(), session)); });
  pair.viewer = std::move(*secure::SecureChannel::as_viewer(a, device(1), device(2).endpoint(), session));
  sharer.join();
  return pair;
}

// Both handshakes, as a stream starts.
void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(connect());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// One encoded frame of the given size from the sharer to the viewer: sealed, carried, opened.
void BM_FrameThroughChannel(benchmark::State& state) {
  Pair pair = connect();
  const DeviceStreamEvent frame{1, device_event::Frame{std::vector<std::uint8_t>(state.range(0), 0x5c)}};
  for (auto _ : state) {
    std::thread send([&] { (void)pair.sharer->send_message(frame); });
    benchmark::DoNotOptimize(pair.viewer->receive());
    send.join();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameThroughChannel)->Arg(16 << 10)->Arg(256 << 10)->Arg(2 << 20)->UseRealTime();

// A receiver's checks of one rendezvous message (its signature dominates).
void BM_OpenRendezvousMessage(benchmark::State& state) {
  rendezvous::Envelope envelope{.kind = rendezvous::Kind::Offer,
                                .recipient = device(2).endpoint(),
                                .time_ms = rendezvous::now_ms(),
                                .payload = std::string(600, 'a')};
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    envelope.nonce[0] = static_cast<std::uint8_t>(n);
    envelope.nonce[1] = static_cast<std::uint8_t>(n >> 8);
    envelope.nonce[2] = static_cast<std::uint8_t>(n >> 16);
    ++n;
    const auto bytes = *rendezvous::seal_at(device(1), envelope);
    rendezvous::ReplayGuard guard;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rendezvous::open(bytes, device(2).endpoint(), envelope.time_ms, guard));
  }
}
BENCHMARK(BM_OpenRendezvousMessage);

}  // namespace

BENCHMARK_MAIN();
