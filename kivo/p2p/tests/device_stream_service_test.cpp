#include "kivo/p2p/device_stream_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kivo/testing/scoped_env.h"
#include "kivo/testing/temp_dir.h"

namespace kivo::p2p {
namespace {

// An application that queues what the test says and records what it is given; delivering an
// event of stream 1 makes it ask for a key frame, as a decoder that lost its way does.
class Client final : public DeviceStreamClient {
 public:
  std::vector<DeviceStreamRequest> take_device_stream_requests() override {
    std::vector<DeviceStreamRequest> taken;
    taken.swap(queued);
    return taken;
  }
  void deliver_device_stream_event(const DeviceStreamEvent& event) override {
    delivered.push_back(event);
    if (event.stream == 1 && std::holds_alternative<device_event::Waiting>(event.kind)) {
      queued.push_back(device_request::KeyFrame{1});
    }
  }
  std::vector<DeviceStreamRequest> queued;
  std::vector<DeviceStreamEvent> delivered;
};

// Records the requests it is handed and keeps its port for the test to post through.
class RecordingBackend final : public DeviceStreamBackend {
 public:
  RecordingBackend(EventPort port, std::vector<DeviceStreamRequest>& handled) : port(std::move(port)), handled(handled) {}
  void handle(const DeviceStreamRequest& request, std::vector<DeviceStreamEvent>&) override {
    handled.push_back(request);
  }
  EventPort port;
  std::vector<DeviceStreamRequest>& handled;
};

EndpointId device() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return EndpointId::from_secret_seed(seed);
}

TEST(DeviceStreamService, ATurnPassesRequestsDeliversEventsAndPassesWhatTheyCaused) {
  Client client;
  std::atomic<int> wakes{0};
  std::vector<DeviceStreamRequest> handled;
  RecordingBackend* backend = nullptr;
  auto owned = std::make_unique<DeviceStreamService>(client, [&] { ++wakes; }, [&](EventPort port) {
    auto made = std::make_unique<RecordingBackend>(std::move(port), handled);
    backend = made.get();
    return made;
  });
  DeviceStreamService& service = *owned;
  ASSERT_NE(backend, nullptr);

  client.queued.push_back(device_request::Open{device(), 1});
  std::thread([port = backend->port.clone()]() mutable {
    ASSERT_TRUE(port.post({1, device_event::Waiting{}}));
  }).join();
  EXPECT_EQ(wakes.load(), 1) << "a posted event wakes the loop";
  service.turn();
  EXPECT_EQ(client.delivered, (std::vector<DeviceStreamEvent>{{1, device_event::Waiting{}}}));
  EXPECT_EQ(handled, (std::vector<DeviceStreamRequest>{device_request::Open{device(), 1}, device_request::KeyFrame{1}}));

  // A producer faster than the UI thread waits on the full queue; everything still gets through.
  const std::size_t burst = 300;
  std::thread producer([port = backend->port.clone(), burst]() mutable {
    for (std::size_t i = 0; i < burst; ++i) {
      if (!port.post({2, device_event::Frame{{0, 0, 1, 0x65}}})) return;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client.delivered.size() < burst + 1 && std::chrono::steady_clock::now() < deadline) {
    service.turn();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::size_t delivered = client.delivered.size();
  // Whatever happened, the producer must not stay blocked on a queue nobody drains.
  owned.reset();
  producer.join();
  EXPECT_EQ(delivered, burst + 1);
}

TEST(DeviceStreamService, WithoutABackendEveryOpenEndsAtOnce) {
  Client client;
  DeviceStreamService service(client, {}, [](EventPort) { return unconfigured_backend(); });
  client.queued.push_back(device_request::Open{device(), 7});
  client.queued.push_back(device_request::Input{7, device_input::Key{true, 30}});
  client.queued.push_back(device_request::Close{7});
  service.turn();
  ASSERT_EQ(client.delivered.size(), 1u);
  EXPECT_EQ(client.delivered[0],
            (DeviceStreamEvent{7, device_event::Ended{EndCause::Other, std::string(kNoStreamHostConfigured)}}));
  service.turn();
  EXPECT_EQ(client.delivered.size(), 1u);
}

TEST(DeviceStreamService, TheEnvironmentChoosesTheBackendAndAWrongOneSaysWhy) {
  kivo::testing::TempDir state;
  std::filesystem::create_directories(state / "kivo");
  {
    std::ofstream damaged(state / "kivo/device-key");
    damaged << "not a key\n";
  }
  ::chmod((state / "kivo/device-key").c_str(), 0600);
  const struct {
    const char* name;
    std::optional<std::string> rendezvous;
    std::optional<std::string> policy;
    std::string says;
  } cases[] = {
      {"nothing configured", std::nullopt, std::nullopt, std::string(kNoStreamHostConfigured)},
      {"not an address", "broker-without-port", std::nullopt, "KIVO_RENDEZVOUS must be host:port"},
      {"relay policy without a relay", "127.0.0.1:1", "relay", "KIVO_ICE_POLICY=relay needs a relay"},
      // The network backend, whose streams end with the device key's trouble before any traffic.
      {"damaged device key", "127.0.0.1:1", std::nullopt, "is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::ScopedEnv local(std::string(kLocalStreamHostVariable), nullptr);
    kivo::testing::ScopedEnv rendezvous("KIVO_RENDEZVOUS", c.rendezvous);
    kivo::testing::ScopedEnv policy("KIVO_ICE_POLICY", c.policy);
    kivo::testing::ScopedEnv turn("KIVO_TURN", nullptr);
    kivo::testing::ScopedEnv home("XDG_STATE_HOME", state.path().string());
    Client client;
    auto service = DeviceStreamService::from_environment(client, {});
    client.queued.push_back(device_request::Open{device(), 4});
    for (int turn = 0; turn < 500 && client.delivered.empty(); ++turn) {
      service->turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(client.delivered.size(), 1u);
    const auto* ended = std::get_if<device_event::Ended>(&client.delivered[0].kind);
    ASSERT_NE(ended, nullptr);
    EXPECT_NE(ended->text.find(c.says), std::string::npos) << ended->text;
  }
}

TEST(DeviceStreamService, APortOfAServiceThatIsGoneRefuses) {
  Client client;
  std::optional<EventPort> kept;
  {
    DeviceStreamService service(client, {}, [&](EventPort port) {
      kept.emplace(port.clone());
      return unconfigured_backend();
    });
  }
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->post({1, device_event::Waiting{}}));
}

}  // namespace
}  // namespace kivo::p2p
