// A Kivo device session in the application, with the test as the framework's device-stream
// service: the requests the application queues, the events it is given, the picture and which
// input reaches the device.

#include <gtest/gtest.h>

#include <thread>

#include "app/remote_app.h"
#include "app_test_support.h"
#include "kivo/callstream/h264_encoder.h"
#include "kivo/callstream/test_pattern.h"
#include "kivo/doc/document.h"
#include "kivo/ui/offscreen.h"

namespace remote::app {
namespace {

using namespace std::chrono_literals;
namespace p2p = kivo::p2p;
using kivo::ui::Key;
using kivo::ui::KeyEvent;

std::string endpoint_text() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return p2p::EndpointId::from_secret_seed(seed).to_string();
}

// The key events among `requests`, as (pressed, code).
std::vector<std::pair<bool, std::uint32_t>> keys_in(const std::vector<p2p::DeviceStreamRequest>& requests) {
  std::vector<std::pair<bool, std::uint32_t>> out;
  for (const auto& r : requests) {
    const auto* input = std::get_if<p2p::device_request::Input>(&r);
    if (input == nullptr) continue;
    if (const auto* key = std::get_if<p2p::device_input::Key>(&input->event)) out.emplace_back(key->pressed, key->code);
  }
  return out;
}

class DeviceStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile.id = kivo::Uuid::new_v4();
    profile.name = "Studio";
    profile.kind = doc::ConnectionKind::Kivo;
    profile.auth = doc::ConnectionAuth::DeviceIdentity;
    profile.host = endpoint_text();
    app = std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{profile}, std::vector<DiscoveredDevice>{});
    app->attach_action_host(host);
    window = std::make_unique<kivo::ui::offscreen::OffscreenWindow>(*app, 1280, 800);
    window->set_document(&document);
    app->update(msg::Connect{profile.id}, document);
    const auto requests = app->take_device_stream_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto* open = std::get_if<p2p::device_request::Open>(&requests[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->endpoint.to_string(), profile.host);
    stream = open->stream;
  }
  void deliver(decltype(p2p::DeviceStreamEvent::kind) kind) { app->deliver_device_stream_event({stream, std::move(kind)}); }
  bool key(KeyEvent event) { return window->send(event); }

  doc::ConnectionProfile profile;
  kivo::doc::Document document;
  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  std::unique_ptr<RemoteApp> app;
  std::unique_ptr<kivo::ui::offscreen::OffscreenWindow> window;
  std::uint64_t stream = 0;
};

TEST_F(DeviceStreamTest, ConsentPictureKeysAndTheEnd) {
  EXPECT_EQ(*app->current_status(), session::SessionStatus(session::Connecting{}));
  deliver(p2p::device_event::Waiting{});
  // An event of another stream is not this session's.
  app->deliver_device_stream_event({stream + 1, p2p::device_event::Started{10, 10}});
  EXPECT_EQ(*app->current_status(), session::SessionStatus(session::Connecting{}));
  deliver(p2p::device_event::Started{320, 240});
  EXPECT_EQ(*app->current_status(), session::SessionStatus(session::Connected{}));

  // The first frame becomes the picture.
  auto encoder = kivo::callstream::H264Encoder::create({.width = 320, .height = 240});
  ASSERT_TRUE(encoder);
  deliver(p2p::device_event::Frame{*encoder->encode(kivo::callstream::pattern_picture(320, 240, 0), true)});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!app->picture() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    window->paint();
  }
  ASSERT_TRUE(app->picture());
  EXPECT_EQ(app->picture()->width(), 320);

  // Control-N reaches the device as ControlLeft and KeyN; the form does not open. F5 goes
  // nowhere; nothing else happens either.
  EXPECT_TRUE(key({.key = Key::named("Control"), .code = "ControlLeft", .modifiers = {.control = true}}));
  EXPECT_TRUE(key({.key = Key::character("n"), .code = "KeyN", .modifiers = {.control = true}}));
  EXPECT_TRUE(key({.key = Key::named("F5"), .code = "F5"}));
  EXPECT_TRUE(std::holds_alternative<screen::Session>(app->screen()));
  EXPECT_EQ(keys_in(app->take_device_stream_requests()),
            (std::vector<std::pair<bool, std::uint32_t>>{{true, 29}, {true, 49}}));

  // Escape in full screen leaves it; neither its press nor its release reaches the device.
  app->update(msg::ToggleFullscreen{}, document);
  EXPECT_TRUE(key({.key = Key::named("Escape"), .code = "Escape"}));
  EXPECT_TRUE(key({.key = Key::named("Escape"), .code = "Escape", .pressed = false}));
  EXPECT_FALSE(app->fullscreen());
  EXPECT_TRUE(keys_in(app->take_device_stream_requests()).empty());

  // The target ends the stream: its reason is the card.
  deliver(p2p::device_event::Ended{p2p::EndCause::RelayDisconnected, {}});
  EXPECT_EQ(*app->current_status(), session::SessionStatus(session::Failed{"Encrypted relay disconnected", session::FailureKind::StreamEnded}));

  // Leaving closes the stream.
  app->update(msg::Disconnect{}, document);
  const auto after = app->take_device_stream_requests();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<p2p::device_request::Close>(after[0]));
}

}  // namespace
}  // namespace remote::app
