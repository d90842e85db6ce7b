// The real program on a private X server opens a Kivo device stream from a local stream host
// through its automation endpoint: consent, the live picture (drawn pixel for pixel, read back
// from a screenshot and compared with the pattern the host encoded), pointer and keys arriving
// at the host, and the card of a stream the host ends.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <sstream>

#include "kivo/base/uuid.h"
#include "kivo/callstream/test_pattern.h"
#include "kivo/p2p/endpoint_id.h"
#include "remote_program.h"

namespace remote::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 640;
constexpr int kHeight = 400;

// The host's own device unless told otherwise.
std::string host_endpoint() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4b);
  return kivo::p2p::EndpointId::from_secret_seed(seed).to_string();
}

class DeviceWindowTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& flags) {
    xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb did not start";
    const auto socket = home / "host.sock";
    std::vector<std::string> argv = {built_program("tools/kivo-stream-host/kivo-stream-host").string(), "--socket",
                                     socket.string(), "--input-log", (home / "input.jsonl").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    host.emplace(Process::start(argv, {}, home / "host.log"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 10s)) << read_file(home / "host.log");
    remote.emplace(*xvfb, home.path(), Environment{{"KIVO_LOCAL_STREAM_HOST", socket.string()}});
    window = remote->wait_for_window();
    ASSERT_TRUE(window) << remote->log();
    ASSERT_TRUE(remote->wait_until_ready()) << remote->log();
    ASSERT_TRUE(remote->dispatch({{"UpsertConnection",
                                   {{"id", profile.to_string()}, {"name", "Studio"}, {"host", host_endpoint()},
                                    {"port", 0}, {"user", ""}, {"kind", "Kivo"}, {"auth", "DeviceIdentity"},
                                    {"group", ""}}}}));
    ASSERT_TRUE(remote->xdo({"windowfocus", "--sync", std::to_string(*window)}));
  }
  std::string id() const { return "remote.connection:" + profile.to_string(); }
  // The input the host recorded, one JSON object per line.
  std::string input() const { return read_file(home / "input.jsonl"); }

  TempDir home;
  std::optional<Xvfb> xvfb;
  std::optional<Process> host;
  std::optional<RemoteProgram> remote;
  std::optional<unsigned long> window;
  kivo::Uuid profile = kivo::Uuid::new_v4();
};

TEST_F(DeviceWindowTest, ALiveStreamWithInputFlowingBack) {
  start({"--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--rate", "15", "--consent-delay", "0.3"});
  ASSERT_TRUE(remote->ctl({"invoke", id(), "connect", "--wait"})) << remote->log() << read_file(home / "host.log");

  // 1:1, so the picture is drawn pixel for pixel and can be compared with the pattern.
  ASSERT_TRUE(remote->ctl({"press", "remote.session.scale"}));
  const auto surface = remote->await("remote.session.surface", [](const json& n) {
    return n.contains("bounds") && n.value("description", "").find("640 × 400, 1:1") != std::string::npos;
  });
  ASSERT_TRUE(surface) << remote->tree().dump(1);
  const auto& b = (*surface)["bounds"];
  const int left = static_cast<int>(b["x"].get<double>() + (b["w"].get<double>() - kWidth) / 2);
  const int top = static_cast<int>(b["y"].get<double>() + (b["h"].get<double>() - kHeight) / 2);
  const auto shot = home / "shot.png";
  ASSERT_TRUE(remote->ctl({"screenshot", shot.string()}));
  cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  kivo::callstream::DecodedFrame shown{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4)};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t p = 0;
      std::memcpy(&p, cairo_image_surface_get_data(image) + (top + y) * cairo_image_surface_get_stride(image) + (left + x) * 4, 4);
      auto* out = shown.rgba.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
      out[0] = static_cast<std::uint8_t>(p >> 16);
      out[1] = static_cast<std::uint8_t>(p >> 8);
      out[2] = static_cast<std::uint8_t>(p);
      out[3] = 0xff;
    }
  }
  cairo_surface_destroy(image);
  const auto index = kivo::callstream::pattern_index(shown);
  ASSERT_TRUE(index.has_value()) << "no pattern where the picture should be";
  EXPECT_LT(kivo::callstream::pattern_difference(shown, *index), 12.0) << "picture " << *index;

  // A click on the picture and two keys reach the host; Control-N goes there too, not to our form.
  ASSERT_TRUE(remote->xdo({"mousemove", "--sync", std::to_string(left + 320), std::to_string(top + 200)}));
  ASSERT_TRUE(remote->xdo({"click", "1"}));
  ASSERT_TRUE(remote->xdo({"key", "a", "ctrl+n"}));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string log = input();
        return log.find("\"code\":272") != std::string::npos && log.find("\"code\":30") != std::string::npos &&
               log.find("\"code\":49") != std::string::npos && log.find("\"code\":29") != std::string::npos;
      },
      10s))
      << input();
  EXPECT_NE(input().find("\"x\":320"), std::string::npos) << input();
  EXPECT_TRUE(remote->await("remote.session.status", [](const json& n) { return n["label"] == "Connected"; }));
}

TEST_F(DeviceWindowTest, AStreamTheTargetEndsShowsWhy) {
  start({"--size", "320x240", "--consent-delay", "0.2", "--end-after", "1", "--end-reason", "revoked"});
  // Consent, then the stream runs for a second before the target takes control back.
  EXPECT_TRUE(remote->ctl({"invoke", id(), "connect", "--wait"}));
  EXPECT_TRUE(remote->await("remote.session.status", [](const json& n) {
    return n["label"] == "Connection failed: Target revoked workspace control";
  })) << remote->tree().dump(1) << read_file(home / "host.log");
}

}  // namespace
}  // namespace remote::test
