// A program launched like Remote whose application object opens one device stream: shows that the
// launch code runs the device-stream service in the window's own loop. It asks for no frames and
// no repaints, so every event it reports reached it through the service's wake-up. Events are
// reported on standard error; after the first frame it asks for a key frame.
//
//   device_launch_probe ENDPOINT-ID

#include <cstdio>
#include <string>

#include "kivo/doc/persist.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/ui/launch.h"

namespace {

namespace p2p = kivo::p2p;

class StreamProbe final : public kivo::ui::Application, public p2p::DeviceStreamClient {
 public:
  explicit StreamProbe(p2p::EndpointId endpoint) { requests_.push_back(p2p::device_request::Open{endpoint, 1}); }

  std::vector<p2p::DeviceStreamRequest> take_device_stream_requests() override {
    std::vector<p2p::DeviceStreamRequest> taken;
    taken.swap(requests_);
    return taken;
  }

  void deliver_device_stream_event(const p2p::DeviceStreamEvent& event) override {
    if (std::holds_alternative<p2p::device_event::Waiting>(event.kind)) {
      std::fprintf(stderr, "stream %llu waiting\n", static_cast<unsigned long long>(event.stream));
    } else if (const auto* started = std::get_if<p2p::device_event::Started>(&event.kind)) {
      std::fprintf(stderr, "stream %llu started %ux%u\n", static_cast<unsigned long long>(event.stream),
                   started->width, started->height);
    } else if (std::holds_alternative<p2p::device_event::Frame>(event.kind)) {
      if (frames_++ == 0) requests_.push_back(p2p::device_request::KeyFrame{event.stream});
      std::fprintf(stderr, "stream %llu frame\n", static_cast<unsigned long long>(event.stream));
    } else if (const auto* ended = std::get_if<p2p::device_event::Ended>(&event.kind)) {
      std::fprintf(stderr, "stream %llu ended %d\n", static_cast<unsigned long long>(event.stream),
                   static_cast<int>(ended->cause));
    }
  }

  bool wants_frame() const override { return false; }
  bool needs_repaint() const override { return false; }

 private:
  std::vector<p2p::DeviceStreamRequest> requests_;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto endpoint = p2p::EndpointId::parse(argv[1]);
  if (!endpoint) return 2;
  using namespace kivo::ui::launch;
  static p2p::EndpointId target = *endpoint;
  LaunchDescriptor d;
  d.app_id = "io.kivo.streamprobe";
  d.create_application = [](const LaunchContext&) -> std::unique_ptr<kivo::ui::Application> {
    return std::make_unique<StreamProbe>(target);
  };
  d.window_size = [] { return std::pair<unsigned, unsigned>{320, 240}; };
  d.sync_between_devices = [] { return false; };
  d.persistence = [](std::string_view app_id, kivo::doc::persist::Options options) {
    return kivo::doc::persist::open(app_id, options);
  };
  d.switches = {1, 0, 1, 0};
  return run_or_exit(d);
}
