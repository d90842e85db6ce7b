// The device-stream service in a launched program's real window loop, against the local stream
// host: the open request leaves in the loop's first turn, and events wake the idle loop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kivo/p2p/endpoint_id.h"
#include "process.h"
#include "xvfb.h"

namespace {

using namespace remote::test;
using std::chrono_literals::operator""s;

// The host is told to end the stream 1.5 s after it starts, with reason relay, and to log what it
// receives to input.jsonl; the probe reports every event on standard error, which Process::start
// sends to probe.log.
TEST(DeviceStreamLaunch, TheWindowLoopRunsTheServiceForAStreamingApplication) {
  auto xvfb = Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb.has_value());
  TempDir dir;
  // All 32 bytes of the seed are the same fixed value, so the probe is asked to open the same
  // endpoint id on every run.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4b);
  const std::string device = kivo::p2p::EndpointId::from_secret_seed(seed).to_string();
  const auto socket = dir / "host.sock";
  auto host = Process::start({built_program("tools/kivo-stream-host/kivo-stream-host").string(), "--socket",
                              socket.string(), "--size", "64x64", "--rate", "20", "--consent-delay", "0.2",
                              "--end-after", "1.5", "--end-reason", "relay", "--input-log",
                              (dir / "input.jsonl").string()},
                             {}, dir / "host.log");
  // The probe must not start before the host has made its socket, or its connection through
  // KIVO_LOCAL_STREAM_HOST would find nothing to reach.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 10s));

  // Both directories are given to the probe as XDG_DATA_HOME and XDG_RUNTIME_DIR, so what it
  // writes stays under the temporary directory; KIVO_SYNC_DIR is passed with no value.
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "runtime");
  auto probe = Process::start({built_program("apps/remote/tests/device/device_launch_probe").string(), device},
                              {{"DISPLAY", xvfb->display()},
                               {"KIVO_LOCAL_STREAM_HOST", socket.string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                               {"KIVO_SYNC_DIR", std::nullopt}},
                              dir / "probe.log");
  // The log is reread on each poll for up to 20 s; the stream's end is the last event expected, so
  // every earlier line is already in the log once it appears.
  const bool ended = eventually([&] { return read_file(dir / "probe.log").find("stream 1 ended 2") != std::string::npos; }, 20s);
  const std::string log = read_file(dir / "probe.log");
  ASSERT_TRUE(ended) << log;
  const auto waiting = log.find("stream 1 waiting");
  const auto started = log.find("stream 1 started 64x64");
  const auto frame = log.find("stream 1 frame");
  ASSERT_NE(waiting, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(frame, std::string::npos) << log;
  // The find positions are where each line first appears, so these compare the order in which the
  // events were first reported.
  EXPECT_LT(waiting, started);
  EXPECT_LT(started, frame);
  EXPECT_NE(read_file(dir / "input.jsonl").find("\"key-frame-request\":true"), std::string::npos)
      << "a request made while an event was delivered reaches the host";
  // The stream ending does not end the probe: its window loop is still running.
  EXPECT_TRUE(probe.running());
  probe.stop();
  host.stop();
}

}  // namespace
