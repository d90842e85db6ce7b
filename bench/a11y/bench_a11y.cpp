// What a screen reader costs a frame: the list of a thousand profiles painted alone (no reader:
// the bridge is not even asked for), and painted with the tree built, compared with the last one
// and, when it changed, kept and turned into ATK objects and events, as the bridge's thread
// does (here on one thread, without the bus; the bridge thread's share is counted apart).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "app/remote_app.h"
#include "atspi_tree.h"
#include "fixtures.h"
#include "kivo/doc/document.h"
#include "kivo/ui/atspi_bridge.h"
#include "kivo/ui/offscreen.h"

namespace {

using remote::app::RemoteApp;
namespace msg = remote::app::msg;

const bool kLiveSessions = (::setenv("REMOTE_LIVE_SESSIONS", "", 1), true);

benchmark::internal::Benchmark* with_median(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// The list of a thousand profiles in an off-screen window, painted once.
struct ListScene {
  RemoteApp app{remote::test::many_fixture_profiles(1000), {}};
  kivo::ui::offscreen::OffscreenWindow window{app, 1280, 800};

  ListScene() {
    app.set_reduced_motion(true);
    window.paint();
  }
};

// The UI thread's part (build, compare, keep when changed) and the bridge thread's (apply).
struct Reader {
  kivo::ui::atspi::AtkTree tree{"Remote", [](kivo::ui::atspi::ActionRequest) {}, [] {}};
  std::shared_ptr<const kivo::ui::a11y::AccessNode> last;
  int applied = 0;
  std::chrono::duration<double, std::milli> applying{0};

  explicit Reader(ListScene& scene) { after_paint(scene.window.access_tree()); }

  // A paint of the window and what follows it while a reader is there.
  void frame(ListScene& scene) {
    scene.window.paint();
    after_paint(scene.window.access_tree());
  }

  void after_paint(kivo::ui::a11y::AccessNode now) {
    if (last != nullptr && kivo::ui::same_tree(*last, now)) return;
    last = std::make_shared<const kivo::ui::a11y::AccessNode>(std::move(now));
    const auto start = std::chrono::steady_clock::now();
    tree.apply(*last, {});
    applying += std::chrono::steady_clock::now() - start;
    ++applied;
  }
};

void BM_ListPaintNoReader(benchmark::State& state) {
  ListScene scene;
  for (auto _ : state) scene.window.paint();
  state.SetLabel("1000 profiles, unchanged");
}
BENCHMARK(BM_ListPaintNoReader)->Apply([](auto* b) { with_median(b); });

void BM_ListPaintWithReader(benchmark::State& state) {
  ListScene scene;
  Reader reader(scene);
  for (auto _ : state) reader.frame(scene);
  state.SetLabel("1000 profiles, unchanged: built and compared");
}
BENCHMARK(BM_ListPaintWithReader)->Apply([](auto* b) { with_median(b); });

// The selection moves every frame: the tree changes and becomes state events.
void BM_ListSelectionWithReader(benchmark::State& state) {
  ListScene scene;
  kivo::doc::Document scratch;
  Reader reader(scene);
  std::size_t i = 0;
  for (auto _ : state) {
    scene.app.update(msg::Select{scene.app.profiles()[i++ % 20].id}, scratch);
    reader.frame(scene);
  }
  state.counters["applied"] = reader.applied;
  state.counters["bridge_thread_ms"] = benchmark::Counter(reader.applying.count(), benchmark::Counter::kAvgIterations);
  state.SetLabel("1000 profiles, the selection moves: kept and applied");
}
BENCHMARK(BM_ListSelectionWithReader)->Apply([](auto* b) { with_median(b); });

}  // namespace

BENCHMARK_MAIN();
