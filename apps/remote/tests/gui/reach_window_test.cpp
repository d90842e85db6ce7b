// The real program on a private X server reaches another device for real: kivo-share on a second
// display, a mosquitto rendezvous and a coturn relay, all on this machine. The picture drawn in
// the window matches the shared display, and a click in it lands there.

#include <gtest/gtest.h>

#include "kivo/base/uuid.h"
#include "remote_program.h"
// X11 last.
#include "reach_peers.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using remote::device::testing::Broker;
using remote::device::testing::Relay;
using remote::device::testing::SharingDevice;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

TEST(ReachWindow, TheSharedScreenIsDrawnAndAClickLandsOnIt) {
  TempDir home;
  auto shared = Xvfb::start(kWidth, kHeight);
  ASSERT_TRUE(shared);
  remote::device::testing::paint_scene(shared->display());
  auto xvfb = Xvfb::start();
  ASSERT_TRUE(xvfb);
  Broker broker(home);
  Relay relay(home);
  const Environment network{
      {"KIVO_RENDEZVOUS", broker.address()}, {"KIVO_TURN", relay.variable()}, {"KIVO_ICE_ADDRESSES", "127.0.0.1"}};

  // This device's id, made where the program finds its key, is the one the sharer admits.
  const auto id = run_output({built_program("tools/kivoctl/kivoctl").string(), "device-id"}, 10s,
                             {{"XDG_STATE_HOME", (home / "state").string()}});
  ASSERT_TRUE(id);
  SharingDevice sharer(home, shared->display(), network, {"--allow", id->substr(0, id->find('\n'))});

  Environment env = network;
  env["KIVO_LOCAL_STREAM_HOST"] = std::nullopt;
  RemoteProgram remote(*xvfb, home.path(), env);
  const auto window = remote.wait_for_window();
  ASSERT_TRUE(window) << remote.log();
  ASSERT_TRUE(remote.wait_until_ready()) << remote.log();
  const kivo::Uuid profile = kivo::Uuid::new_v4();
  ASSERT_TRUE(remote.dispatch({{"UpsertConnection",
                                {{"id", profile.to_string()},
                                 {"name", "Studio"},
                                 {"host", sharer.endpoint()},
                                 {"port", 0},
                                 {"user", ""},
                                 {"kind", "Kivo"},
                                 {"auth", "DeviceIdentity"},
                                 {"group", ""}}}}));
  ASSERT_TRUE(remote.xdo({"windowfocus", "--sync", std::to_string(*window)}));
  ASSERT_TRUE(remote.ctl({"invoke", "remote.connection:" + profile.to_string(), "connect", "--wait"}))
      << remote.log() << sharer.log();
  ASSERT_TRUE(remote.await(
      "remote.session.status", [](const json& n) { return n["label"] == "Connected"; }, 30s))
      << remote.tree().dump(1) << sharer.log();

  ASSERT_TRUE(remote.ctl({"press", "remote.session.scale"}));
  const auto surface = remote.await("remote.session.surface", [](const json& n) {
    return n.contains("bounds") && n.value("description", "").find("320 × 240, 1:1") != std::string::npos;
  });
  ASSERT_TRUE(surface) << remote.tree().dump(1);
  const auto& b = (*surface)["bounds"];
  const int left = static_cast<int>(b["x"].get<double>() + (b["w"].get<double>() - kWidth) / 2);
  const int top = static_cast<int>(b["y"].get<double>() + (b["h"].get<double>() - kHeight) / 2);

  // The window shows the shared display, pixel for pixel within the codec's loss.
  double difference = 255;
  ASSERT_TRUE(eventually(
      [&] {
        difference = remote::device::testing::difference(
            remote::device::testing::grab(xvfb->display(), left, top, kWidth, kHeight),
            remote::device::testing::grab(shared->display(), 0, 0, kWidth, kHeight));
        return difference < 6.0;
      },
      20s, 500ms))
      << "difference " << difference;

  ASSERT_TRUE(remote.xdo({"mousemove", "--sync", std::to_string(left + 100), std::to_string(top + 50)}));
  ASSERT_TRUE(remote.xdo({"click", "1"}));
  EXPECT_TRUE(eventually(
      [&] {
        return run_output({"xdotool", "getmouselocation"}, 5s, {{"DISPLAY", shared->display()}})
            .value_or("")
            .starts_with("x:100 y:50 ");
      },
      10s));
}

}  // namespace
}  // namespace remote::test
