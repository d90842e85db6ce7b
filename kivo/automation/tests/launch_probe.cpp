// The test application launched like a real program, for driving a real window through the
// automation endpoint. Each automation request's command is printed to standard error by the
// launch hook that observes them. A second after the window is up, a worker thread leaves
// something and wakes the idle loop, which takes it (and says so on standard error).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kivo/doc/persist.h"
#include "kivo/ui/launch.h"
#include "test_app.h"

namespace {

class ProbeApp : public kivo::automation::test::TestApp {
 public:
  void poll_background() override {
    if (!started_) {
      started_ = true;
      std::thread([left = left_, wake = waker()] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        *left = true;
        wake();
      }).detach();
    }
    if (left_->exchange(false)) std::fprintf(stderr, "background work taken\n");
  }

 private:
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

int main() {
  using namespace kivo::ui::launch;
  LaunchDescriptor d;
  d.app_id = "io.kivo.probe";
  d.create_application = [](const LaunchContext&) -> std::unique_ptr<kivo::ui::Application> {
    return std::make_unique<ProbeApp>();
  };
  d.register_actions = [](kivo::ui::App& app) { kivo::automation::test::register_edit(app.action_registry_mut()); };
  d.window_size = [] { return std::pair<unsigned, unsigned>{480, 480}; };
  d.sync_between_devices = [] { return false; };
  d.persistence = [](std::string_view app_id, kivo::doc::persist::Options options) {
    return kivo::doc::persist::open(app_id, options);
  };
  d.on_automation_request = [](kivo::ui::App&, std::string_view command) {
    std::fprintf(stderr, "automation request: %.*s\n", static_cast<int>(command.size()), command.data());
  };
  return run_or_exit(d);
}
