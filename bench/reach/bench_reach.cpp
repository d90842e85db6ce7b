// Reaching another device on this machine: kivo-share on a 1280 × 800 Xvfb display, a
// mosquitto rendezvous and a coturn relay, and a viewer running the real device session with
// the network backend. Measured: how soon a change on the shared display comes out of the
// viewer's decoder (the direct path and the relay), and over a few seconds of a still and of a
// changing screen, pictures decoded per second, encoded bytes per second received and the CPU
// each side used.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "../bench_support.h"
#include "device/device_session.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/p2p/reach_backend.h"
#include "viewer.h"
// X11 last.
#include "reach_peers.h"
#include "xvfb.h"

namespace {

namespace p2p = kivo::p2p;
using namespace remote::device::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// The display, the peers, the sharer and a connected viewer, over the direct path or the relay.
struct Reach {
  explicit Reach(bool relayed) {
    xvfb = remote::test::Xvfb::start(kWidth, kHeight);
    if (!xvfb) return;
    paint_scene(xvfb->display());
    broker.emplace(dir);
    relay.emplace(dir);
    const auto me = viewer_identity();
    remote::test::Environment env{
        {"KIVO_RENDEZVOUS", broker->address()}, {"KIVO_TURN", relay->variable()}, {"KIVO_ICE_ADDRESSES", "127.0.0.1"}};
    if (relayed) env["KIVO_ICE_POLICY"] = "relay";
    sharer.emplace(dir, xvfb->display(), env, std::vector<std::string>{"--allow", me->endpoint().to_string()});
    const p2p::ReachConfig config = viewer_config(*broker, *relay, relayed);
    service.emplace(viewer, viewer.waker(),
                    [config, me](p2p::EventPort port) { return p2p::reach_backend(config, me, {}, std::move(port)); });
    if (!viewer.open(sharer->endpoint())) return;
    display = XOpenDisplay(xvfb->display().c_str());
    connected = display != nullptr &&
                viewer.run_until(*service, [&] { return viewer.session->connected() || failed(); }, 30s) && !failed();
  }
  ~Reach() {
    if (display != nullptr) XCloseDisplay(display);
  }
  bool failed() const { return std::holds_alternative<remote::session::Failed>(viewer.session->status()); }

  // Fills the shared screen with one colour.
  void fill(unsigned long colour) {
    const Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, colour);
    XClearWindow(display, root);
    XSync(display, False);
  }
  // Draws 40 rectangles of sizes and colours that follow from `seed`: a screen whose content
  // moves, harder to encode than a fill.
  void scatter(unsigned long seed) {
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (int i = 0; i < 40; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      XSetForeground(display, gc, (seed >> 8) & 0xffffff);
      const int x = static_cast<int>((seed >> 20) % kWidth), y = static_cast<int>((seed >> 36) % kHeight);
      XFillRectangle(display, root, gc, x, y, 20 + static_cast<unsigned>((seed >> 12) % 200),
                     10 + static_cast<unsigned>((seed >> 44) % 120));
    }
    XFreeGC(display, gc);
    XSync(display, False);
  }
  // Turns the viewer's loop until a decoded picture's centre has `colour`.
  bool until_centre(unsigned long colour, std::chrono::milliseconds timeout) {
    return viewer.run_until(
        *service,
        [&] {
          auto picture = viewer.session->take_decoded_frame();
          if (!picture || picture->rgba.empty()) return false;
          ++pictures;
          const std::size_t at = (std::size_t{picture->height / 2} * picture->width + picture->width / 2) * 4;
          auto near = [](int a, int b) { return std::abs(a - b) < 12; };
          const bool match = near(picture->rgba[at], static_cast<int>((colour >> 16) & 0xff)) &&
                             near(picture->rgba[at + 1], static_cast<int>((colour >> 8) & 0xff)) &&
                             near(picture->rgba[at + 2], static_cast<int>(colour & 0xff));
          viewer.session->recycle_frame(std::move(*picture));
          return match;
        },
        timeout);
  }

  remote::test::TempDir dir;
  std::optional<remote::test::Xvfb> xvfb;
  std::optional<Broker> broker;
  std::optional<Relay> relay;
  std::optional<SharingDevice> sharer;
  Viewer viewer;
  std::optional<p2p::DeviceStreamService> service;
  Display* display = nullptr;
  bool connected = false;
  std::size_t pictures = 0;
};

// From a change of the shared screen to the viewer's decoded picture of it.
void BM_ChangeToDecodedPicture(benchmark::State& state) {
  Reach reach(state.range(0) != 0);
  if (!reach.connected) {
    state.SkipWithError("the viewer did not connect");
    return;
  }
  unsigned long colour = 0x204080;
  reach.fill(colour);
  reach.until_centre(colour, 10s);
  for (auto _ : state) {
    colour = (colour * 2654435761u + 0x113355) & 0xf0f0f0;
    const auto start = Clock::now();
    reach.fill(colour);
    if (!reach.until_centre(colour, 5s)) {
      state.SkipWithError("the change never arrived");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetLabel(state.range(0) != 0 ? "relayed" : "direct");
}
BENCHMARK(BM_ChangeToDecodedPicture)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Five seconds of a still screen (range 0) or of one where 40 rectangles are drawn every
// 16 ms (range 1), counted from the viewer's side.
void BM_Streaming(benchmark::State& state) {
  Reach reach(false);
  if (!reach.connected) {
    state.SkipWithError("the viewer did not connect");
    return;
  }
  const bool changing = state.range(0) != 0;
  // Let the stream settle after its first key frame.
  reach.viewer.run_until(*reach.service, [] { return false; }, 1s);
  double seconds = 0, sharer_cpu = 0, viewer_cpu = 0;
  std::size_t pictures = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t bytes_before = reach.viewer.frame_bytes;
    const std::size_t pictures_before = reach.pictures;
    const auto sharer_before = remote::bench::process_cpu_seconds(reach.sharer->process().pid());
    const auto viewer_before = remote::bench::process_cpu_seconds(::getpid());
    const auto start = Clock::now();
    auto next_change = start;
    unsigned long colour = 0x102030;
    while (Clock::now() - start < 5s) {
      if (changing && Clock::now() >= next_change) {
        colour = (colour * 2654435761u + 0x113355) & 0xffffff;
        reach.scatter(colour);
        next_change += 16ms;
      }
      reach.viewer.run_until(
          *reach.service,
          [&] {
            if (auto picture = reach.viewer.session->take_decoded_frame()) {
              ++reach.pictures;
              reach.viewer.session->recycle_frame(std::move(*picture));
            }
            return changing && Clock::now() >= next_change;
          },
          changing ? 16ms : 100ms);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    const auto sharer_after = remote::bench::process_cpu_seconds(reach.sharer->process().pid());
    const auto viewer_after = remote::bench::process_cpu_seconds(::getpid());
    if (!sharer_before || !viewer_before || !sharer_after || !viewer_after) {
      state.SkipWithError("a CPU time could not be read: the sharer is no longer running");
      return;
    }
    sharer_cpu += *sharer_after - *sharer_before;
    viewer_cpu += *viewer_after - *viewer_before;
    pictures += reach.pictures - pictures_before;
    bytes += reach.viewer.frame_bytes - bytes_before;
  }
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / seconds;
  state.counters["bytes_per_s"] = static_cast<double>(bytes) / seconds;
  state.counters["sharer_cpu_pct"] = 100 * sharer_cpu / seconds;
  state.counters["viewer_cpu_pct"] = 100 * viewer_cpu / seconds;
  state.SetLabel(changing ? "changing 1280x800" : "still 1280x800");
}
BENCHMARK(BM_Streaming)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return remote::bench::run_in_build(argc, argv); }
